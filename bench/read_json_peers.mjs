// The native peers of bench/read_json_bench.py: DuckDB's read_json into a
// table and Polars' readJSON (lines) into a DataFrame, timed inside node
// (the module loads and node's start-up left out).
//
//   node bench/read_json_peers.mjs duckdb|polars|versions FILE jsonl|array THREADS RUNS
//
// Prints the median of RUNS wall times in seconds and the rows read.
// The thread pool of Polars is POLARS_MAX_THREADS, read when the module
// loads: the caller sets it.
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import fs from "node:fs";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "node_modules") + "/");
const [what, file, layout, threads, runs] = process.argv.slice(2);

if (what === "versions") {
  const { DuckDBInstance } = require("@duckdb/node-api");
  const db = await DuckDBInstance.create(":memory:");
  const c = await db.connect();
  const r = await c.runAndReadAll("SELECT version()");
  console.log(`DuckDB ${r.getRows()[0][0]} (@duckdb/node-api ${require("@duckdb/node-api/package.json").version}), ` +
              `nodejs-polars ${require("nodejs-polars/package.json").version}, node ${process.version}`);
} else if (what === "duckdb") {
  const { DuckDBInstance } = require("@duckdb/node-api");
  const db = await DuckDBInstance.create(":memory:", { threads: String(threads) });
  const c = await db.connect();
  const format = layout === "jsonl" ? "newline_delimited" : "array";
  let rows = 0;
  const times = [];
  for (let i = 0; i < Number(runs); ++i) {
    await c.run("DROP TABLE IF EXISTS t");
    const t = performance.now();
    await c.run(`CREATE TABLE t AS SELECT * FROM read_json('${file}', format = '${format}')`);
    times.push((performance.now() - t) / 1000);
    rows = Number((await c.runAndReadAll("SELECT count(*) FROM t")).getRows()[0][0]);
  }
  times.sort((a, b) => a - b);
  console.log(`${times[(times.length - 1) >> 1]} ${rows}`);
} else if (what === "polars") {
  const pl = require("nodejs-polars");
  let rows = 0;
  const times = [];
  for (let i = 0; i < Number(runs); ++i) {
    const t = performance.now();
    // From the file's bytes, timed with the read (nodejs-polars reads a
    // path only in the form it does not bind).
    const df = pl.readJSON(fs.readFileSync(file), { format: layout === "jsonl" ? "lines" : "json" });
    times.push((performance.now() - t) / 1000);
    rows = df.height;
  }
  times.sort((a, b) => a - b);
  console.log(`${times[(times.length - 1) >> 1]} ${rows}`);
}
