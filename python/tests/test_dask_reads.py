"""What newline.dask reads, and where: every task only its own block (a
partition also the end of its last record), the client only the head. Run
with dask's synchronous scheduler so that the reads can be recorded."""

import json

import dask
import pytest

import newline.dask as nd


@pytest.fixture
def reads(monkeypatch):
    seen = []
    real = nd._read

    def recording(fs, path, begin, end):
        seen.append((begin, end))
        return real(fs, path, begin, end)

    monkeypatch.setattr(nd, "_read", recording)
    with dask.config.set(scheduler="sync"):
        yield seen


@pytest.mark.parametrize("selection", [{}, {"key": "items"}])
def test_each_task_reads_its_block_and_a_bounded_tail(selection, reads, tmp_path):
    # Records of about 2 kB, pretty-printed, in blocks of 10 kB.
    records = [{"n": i, "text": "x\\\" " * 500, "list": list(range(i % 7))} for i in range(200)]
    document = {"items": records, "after": [1]} if selection else records
    file = tmp_path / "input.json"
    file.write_text(json.dumps(document, indent=2))
    size = file.stat().st_size
    block = 10_000

    fs, planned = nd.plan(str(file), blocksize=block, **selection)
    blocks = planned[0][1]
    bounds = {(b.begin, b.end) for b in blocks}
    # Blocks (summaries; with a selection also the pass that finds its end,
    # with tails), and on the client the first bytes only.
    others = [r for r in reads if r not in bounds]
    assert others and all(e - b <= 1 << 16 for b, e in others)
    assert sum(e - b for b, e in reads) < (3 if selection else 1) * size + (1 << 17)

    del reads[:]
    bag = nd.read_records(str(file), blocksize=block, **selection)
    del reads[:]
    assert bag.compute() == records
    # A partition reads its block, then as little of what follows as it
    # needs (at least 64 KiB at a time) to finish its last record.
    bounds = {(b.begin, b.end) for b in blocks}
    for begin, end in reads:
        assert (begin, end) in bounds or end - begin <= 1 << 16
    assert sum(e - b for b, e in reads) < 2 * size
