from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import dask.bag as db
import dask.dataframe as dd
import pandas as pd

from ._core import Format
from ._errors import NewlineError

BATCH_BYTES: int

class MetaMismatch(NewlineError, ValueError): ...

def plan(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    storage_options: Optional[Dict[str, Any]] = None,
    compression: Optional[str] = "infer",
    lines: Optional[bool] = None,
) -> Tuple[Any, List[Tuple[Dict[str, Any], List[Any]]]]: ...
def block_frame(data: Any, spans: List[Tuple[int, int]], pandas_kwargs: Dict[str, Any]) -> pd.DataFrame: ...
def read_records(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    parse: bool = True,
    storage_options: Optional[Dict[str, Any]] = None,
    compression: Optional[str] = "infer",
) -> db.Bag: ...
def read_json(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    meta: Any = None,
    storage_options: Optional[Dict[str, Any]] = None,
    schema: str = "first",
    lines: Optional[bool] = None,
    compression: Optional[str] = "infer",
    include_path_column: Union[bool, str] = False,
    path_converter: Optional[Callable[[str], Any]] = None,
    sample: Union[int, str] = "1 MiB",
    dtype: Any = None,
    **pandas_kwargs: Any,
) -> dd.DataFrame: ...
def read_csv(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "64 MiB",
    sep: str = ",",
    header: Union[str, int, None] = "infer",
    names: Optional[Sequence[Any]] = None,
    usecols: Any = None,
    dtype: Any = None,
    include_path_column: Union[bool, str] = False,
    storage_options: Optional[Dict[str, Any]] = None,
    strict: bool = True,
    sample: Union[int, str] = 256000,
    assume_missing: bool = False,
    **pandas_kwargs: Any,
) -> dd.DataFrame: ...
