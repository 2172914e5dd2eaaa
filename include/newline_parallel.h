/* newline_parallel: exact record boundaries of one input, found by many threads (or many machines) at once.
 *
 * Library: libnewline_parallel.so (CMake target newline::newline_parallel, pkg-config newline-parallel).
 * A C interface: every offset is an absolute, 64-bit byte offset into the whole input; no exception crosses it;
 * every function that can fail returns a status (NLP_OK = 0) and fills an nlp_error when one is given (a null
 * nlp_error pointer is allowed everywhere). Objects returned through `out` pointers belong to the caller, who
 * frees them with their own free function. Functions keep no state between calls and may run on any thread;
 * one object may be read by many threads at once.
 *
 * ---- Record rules (the same in the sequential and the parallel paths) ----
 * A leading UTF-8 byte order mark (EF BB BF) is skipped in every format; offsets stay offsets into the input.
 * Whitespace is space, tab, LF and CR.
 *   LINES  a record is a non-empty line without its line break(s); any run of LF and CR is one separator.
 *   JSONL  one value per line: each line holds whitespace, one value and whitespace, or only whitespace. A record
 *          is reported when its line ends (line break or end of input). A value still open at a line break is
 *          malformed (NLP_REASON_LINE_BREAK_IN_VALUE: a value spread over lines needs the format JSON).
 *   ARRAY  one array (whitespace around it); a record is an element, without separators or whitespace; only
 *          whitespace may follow the closing bracket (NLP_REASON_AFTER_ARRAY otherwise).
 *   JSON   a stream of values in any layout, separated by whitespace (none is needed after a closing bracket,
 *          brace or quote); a record is a top-level value.
 * In ARRAY and JSON a record is reported as soon as its value is complete, so every complete record before a
 * fault is reported (also the last element of an unclosed array). Inside an array or object a number or literal
 * is complete only when a delimiter follows it, not at the end of the input: "[1,2" reports 1, then the fault.
 * Strictness, the same at every depth: brackets and braces match; an object holds members "key": value
 * separated by commas, an array values separated by commas, no comma after the last; numbers follow JSON's
 * number grammar and the literals are exactly true, false and null; a string ends at the first double quote not
 * escaped by an odd run of backslashes (the bytes inside a string are not examined further: escape sequences,
 * control bytes and UTF-8 pass). The fault is the first byte at which the input can no longer be well formed
 * (error.offset == the input size when the input ends too early).
 *   CSV    (TSV: csv_delimiter '\t') a record is a row, without its line break; a row ends at LF, CRLF or a lone
 *          CR outside quotes, and a line break with nothing before it on its line is a blank line, no record.
 *          Fields are separated by csv_delimiter; a field that begins with csv_quote runs to its closing quote
 *          (a doubled quote inside stands for one; delimiters and line breaks inside are data). With csv_escape,
 *          the byte after an escape is data, inside quotes and out (but an escape right after a closing quote
 *          is an ordinary byte). Strict by default: a quote inside a field that does not begin with one
 *          (NLP_REASON_QUOTE_IN_FIELD, at that quote), a byte other than a quote, the delimiter or a line break
 *          after a closing quote (NLP_REASON_AFTER_QUOTE, at that byte), a quoted field or an escape open at the
 *          end (NLP_REASON_END_OF_INPUT). NLP_CSV_RELAXED reads those as Python's csv.reader does by default:
 *          the quote is data; the byte is data and the field goes on unquoted; the open field ends the last row
 *          at the input's end. The records are the rows of csv.reader(io.StringIO(text, newline='')) less its
 *          empty rows. A header row is the caller's business: it is the first record. Every complete record
 *          before a fault is reported. No selector goes with CSV; AUTO never means CSV.
 * AUTO (nlp_detect_format): when the first line holds a complete value and another value follows it, JSON
 * (which covers JSON Lines); otherwise a first byte `[` means ARRAY; otherwise JSON. It reads at most the first
 * value, the whitespace after it and the next byte.
 *
 * ---- Composition (the planning functions) ----
 * The state at any byte of the input is: inside a string or not, whether that byte is escaped, the stack of open
 * arrays and objects, and the last byte before it that is neither whitespace nor inside a string (with whether
 * whitespace stands between). A summary of a range holds, for each possible state at its start (outside a
 * string, inside one, inside one on an escaped byte), the string state and escape at its end, the brackets left
 * after cancelling the pairs matched inside it (closes that reach below its starting depth, then opens still
 * open at its end) and its last such byte: small (proportional to the unmatched brackets, not the bytes) and
 * exact. A start state that meets a backslash outside a string or a bracket of the wrong kind is marked
 * malformed there; folding through it gives a state past the input's first fault. Folding summaries in input order
 * gives the exact state at each range's start; a malformed input folds to some state past its first fault, and the
 * records of every range are then still exact up to that fault.
 * CSV: the state at a byte is one of seven (between rows, at a field's start, in an unquoted field, in a quoted
 * one, after a quote in a quoted one, after an escape outside or inside quotes), with the dialect; a summary
 * holds the state at its end for each state at its start (or that it meets a fault), and states, summaries and
 * their serialized forms carry the dialect: nlp_state_next, nlp_combine, nlp_records_in_range and
 * nlp_count_in_range refuse a state or summary of another dialect (NLP_INVALID_ARGUMENT).
 */
#ifndef NEWLINE_PARALLEL_H
#define NEWLINE_PARALLEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(NEWLINE_PARALLEL_BUILDING_LIBRARY)
#define NLP_API __attribute__((visibility("default")))
#else
#define NLP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Formats. */
enum {
  NLP_FORMAT_LINES = 0, /* plain text: a record is a non-empty line, without its line break(s) */
  NLP_FORMAT_JSONL = 1, /* JSON Lines, strict: one value per line */
  NLP_FORMAT_ARRAY = 2, /* a JSON array: a record is an element (no separator, no surrounding whitespace) */
  NLP_FORMAT_JSON = 3,  /* a stream of JSON values in any layout: a record is a top-level value */
  NLP_FORMAT_AUTO = 4,  /* decided from the start of the input (nlp_detect_format; never CSV) */
  NLP_FORMAT_CSV = 5    /* CSV or TSV: a record is a row, without its line break; the dialect is in nlp_options */
};

/* Status codes. */
enum {
  NLP_OK = 0,
  NLP_MALFORMED = 1, /* error.offset: the first byte where the input stops being well formed */
  NLP_NOT_FOUND = 2, /* the selected array is absent (key or path not there, or not an array) */
  NLP_NO_MEMORY = 3,
  NLP_INVALID_ARGUMENT = 4, /* bad options, selector syntax (error.offset into the selector), bad serialized bytes,
                               a buffer too small (nlp_*_serialize: *size is then the size needed) */
  NLP_NEED_MORE = 5         /* nlp_records_in_range / nlp_detect_format: the bytes given end too early */
};

/* Reasons: what stands at error.offset. */
enum {
  NLP_REASON_NONE = 0,
  NLP_REASON_UNEXPECTED_BYTE = 1, /* a byte that cannot stand there (the caller names it) */
  NLP_REASON_END_OF_INPUT = 2,    /* the input ends inside a value (offset == input size) */
  NLP_REASON_LINE_BREAK_IN_VALUE = 3 /* JSONL: a line break inside a value (suggest the format JSON) */,
  NLP_REASON_AFTER_ARRAY = 4,    /* ARRAY: a byte other than whitespace after the array's closing bracket */
  NLP_REASON_NOT_FOUND = 5,      /* NLP_NOT_FOUND, no more said (a selector of more than 2^23 - 1 steps) */
  NLP_REASON_INVALID = 6,        /* NLP_INVALID_ARGUMENT */
  NLP_REASON_QUOTE_IN_FIELD = 7, /* CSV: a quote inside a field that does not begin with one */
  NLP_REASON_AFTER_QUOTE = 8,    /* CSV: a byte other than the delimiter or a line break after a closing quote */
  /* NLP_NOT_FOUND: why the selected array is not in the document (see NLP_REASON_KIND). error.offset: */
  NLP_REASON_NO_MEMBER = 9,      /* the `}` of the object that closed without the member */
  NLP_REASON_NO_ELEMENT = 10,    /* the `]` of the array that closed before the element */
  NLP_REASON_NOT_AN_OBJECT = 11, /* the value that a member step (or a pointer's token) met instead */
  NLP_REASON_NOT_AN_ARRAY = 12,  /* the value that an index step met, or the selected value itself */
  NLP_REASON_NO_DOCUMENT = 13,   /* the input holds no JSON value (offset: its size) */
  NLP_REASON_PATH_DIFFERS = 14   /* key with path: the document's structural byte that differs from the path */
};

/* With NLP_NOT_FOUND, error.reason packs the kind (NLP_REASON_NO_MEMBER ... NLP_REASON_PATH_DIFFERS) with the
 * number of the selector's steps met before the one that failed (with key: the path's symbols met), which
 * names the value where it failed: reason = kind + (steps << 8). Compare the kind, not the reason; every other
 * status has reason == NLP_REASON_KIND(reason). nlp_error_message words it all. */
#define NLP_REASON_KIND(reason) ((int32_t)((uint32_t)(reason)&0xFFu))
#define NLP_REASON_STEPS(reason) ((uint32_t)(reason) >> 8)

/* CSV flags (nlp_options.csv_flags). */
enum {
  NLP_CSV_RELAXED = 1 /* read quotes inside unquoted fields, bytes after a closing quote and an unclosed quote at
                         the end as Python's csv module does by default, instead of reporting them malformed */
};

typedef struct nlp_error {
  int32_t status;  /* the status returned */
  int32_t reason;  /* NLP_REASON_* */
  uint64_t offset; /* absolute byte offset of the fault */
} nlp_error;

/* A short English text for a reason, for messages such as
 * "malformed input at byte N (line L, column C): unexpected 'x'" (the caller describes the byte at the offset).
 * Never null; unknown reasons give "unknown reason". */
NLP_API const char* nlp_reason_text(int32_t reason);

typedef struct nlp_options {
  uint32_t size;      /* sizeof(nlp_options): lets the struct grow */
  int32_t format;     /* NLP_FORMAT_* */
  const char* select; /* null, or a selector (jq-like ".a.b[0]" or JSON Pointer "/a/b/0") naming the array to split */
  uint64_t select_size;
  const char* key; /* null, or a plain member name (recsplit --key): a member of the top-level object, or of
                      the object that `path` leads to */
  uint64_t key_size;
  const char* path; /* null, or a structural path (recsplit --path, e.g. "{\"\"{") */
  uint64_t path_size;
  uint32_t threads; /* 0: every CPU this process may use, at most 1024 (small inputs stay on one thread);
                       1: one thread, no planning; N: N threads, at most 1024 as recsplit --jobs (more is
                       NLP_INVALID_ARGUMENT) */
  /* The CSV dialect (format CSV); 0 in the first two stands for the default (nlp_options_init sets them): */
  uint8_t csv_delimiter; /* ',' (TSV: '\t') */
  uint8_t csv_quote;     /* '"' */
  uint8_t csv_escape;    /* 0: none; else the byte that makes the byte after it data (database exports: '\\') */
  uint8_t csv_flags;     /* NLP_CSV_*; the delimiter, quote and escape differ from each other, LF and CR */
} nlp_options;
/* select, or key with an optional path, names an array to split in each document of a stream of JSON values
 * (the format is then ignored): its elements are the records, by the ARRAY rules; the documents around it are
 * checked to their ends (names compared after decoding their escapes, the first member of a name wins).
 * NLP_NOT_FOUND (error.offset where that was decided) when a document has no such array. The whole-input
 * functions (nlp_find_records, nlp_count, nlp_cut) take them; planning with them goes through nlp_selection
 * (below): the planning functions themselves take no selector (NLP_INVALID_ARGUMENT). select with key or path, or a
 * path without a key, is NLP_INVALID_ARGUMENT; so is a selector that does not parse (error.offset into it). A null
 * options pointer means the defaults of nlp_options_init. */

NLP_API void nlp_options_init(nlp_options* options); /* format AUTO, nothing selected, threads 0 */

/* The message for an NLP_NOT_FOUND error, from the options of the call that gave it (the selector's text comes
 * from them; one longer than 100 bytes is shortened to its ends): one text for every front end, for example
 *   '.a.x' not found: no member "x" in the object at .a
 *   '.a[3]' not found: the array at .a has no element 3
 *   key "items" not found in the object at path '{'
 * Writes the text and a terminating NUL to buffer and sets *length to the text's length (without the NUL).
 * With capacity <= that length (or a null buffer) it writes nothing, sets *length and returns
 * NLP_INVALID_ARGUMENT; so it returns, writing nothing, when the error is not NLP_NOT_FOUND or the options
 * name no selector. */
NLP_API int32_t nlp_error_message(const nlp_options* options, const nlp_error* error, char* buffer, uint64_t capacity,
                                  uint64_t* length);

/* ---- Whole input in memory, with options->threads threads. The answer is the sequential one for every input
 * and every thread count. On NLP_MALFORMED / NLP_NOT_FOUND the outputs hold exactly the records before the fault,
 * as the sequential run gives them (the index is returned then too; *count is the number of those records). ---- */

typedef struct nlp_index nlp_index; /* records found: parallel arrays of starts and lengths, in input order */
NLP_API uint64_t nlp_index_count(const nlp_index* index);
NLP_API const uint64_t* nlp_index_starts(const nlp_index* index);
NLP_API const uint64_t* nlp_index_lengths(const nlp_index* index);
NLP_API void nlp_index_free(nlp_index* index);

/* The format AUTO stands for, from the input's first bytes (data[0] is the input's first byte). final != 0: the
 * bytes are the whole input. NLP_NEED_MORE (with final == 0): the rule needs more bytes (at most the first value,
 * the whitespace after it and one more byte). Never NLP_MALFORMED: a malformed start is left to the splitting. */
NLP_API int32_t nlp_detect_format(const uint8_t* data, uint64_t size, int final, int32_t* format);

NLP_API int32_t nlp_find_records(const uint8_t* data, uint64_t size, const nlp_options* options, nlp_index** out,
                                 nlp_error* error);
NLP_API int32_t nlp_count(const uint8_t* data, uint64_t size, const nlp_options* options, uint64_t* count,
                          nlp_error* error);
/* `parts` (>= 1) record-aligned ranges of about equal size, as recsplit --chunks: cuts[0] = 0,
 * cuts[parts] = size, and each cut in between is the start of the first record at or after i * size / parts
 * (or `size` when none follows; equal cuts make empty parts). On NLP_MALFORMED the cuts are those of the records
 * before the fault, the later ones equal to the fault's offset. */
NLP_API int32_t nlp_cut(const uint8_t* data, uint64_t size, const nlp_options* options, uint64_t parts, uint64_t* cuts,
                        nlp_error* error);

/* ---- Planning, for engines that spread one input over many processes or machines. ----
 * 1. Cut the input into consecutive ranges; summarize each range ALONE (any process, any order).
 * 2. Combine the summaries in input order: the exact state at each range's start (cheap: proportional to the
 *    brackets left unmatched by each range, not to its bytes). nlp_state_initial is the state at offset 0.
 * 3. Each range finds its own records from its start state: every record that STARTS in [range_begin, range_end)
 *    belongs to it; it reads past range_end only to finish its last record and the separator after it. A range
 *    that starts inside a record running on past its end holds none, and reads only to its end.
 *    The records of all ranges, in order, are the sequential answer, up to the first fault: the fault a range
 *    reports may lie past its end (in the record it finishes); take the first range reporting a fault, keep its
 *    records and those of the ranges before it, and drop the rest.
 * Summaries and states serialize to small byte strings (for pickling) and are freed by their own functions.
 * The format (options->format, not AUTO: decide it first with nlp_detect_format) must be the same in every step. */

typedef struct nlp_summary nlp_summary;
typedef struct nlp_state nlp_state;

/* bytes[0] is at absolute `offset`; the range is [offset, offset + size). The summary of an empty range is the
 * identity. */
NLP_API int32_t nlp_summarize(const uint8_t* bytes, uint64_t size, uint64_t offset, const nlp_options* options,
                              nlp_summary** out, nlp_error* error);
NLP_API int32_t nlp_state_initial(const nlp_options* options, nlp_state** out, nlp_error* error);
/* The fold step: the state at the end of the range that `summary` covers, from the state at its start.
 * NLP_INVALID_ARGUMENT when the summary does not start where the state is (offsets differ). */
NLP_API int32_t nlp_state_next(const nlp_state* at_start, const nlp_summary* summary, nlp_state** at_end,
                               nlp_error* error);
/* All at once: states[i] is the state at the start of summaries[i] (states[0] the initial state); summaries of
 * consecutive ranges from offset 0. */
NLP_API int32_t nlp_combine(const nlp_summary* const* summaries, uint64_t count, nlp_state** states, nlp_error* error);
/* The format nlp_detect_format(data, size, 1, format) gives for the whole input, from the summaries of
 * consecutive ranges from offset 0 made with the format ARRAY or JSON (the two summarize alike; summarize so when
 * the input's first value is bracketed): the pass that plans an array also decides that it is one, and a one-line
 * array of any size is not read again to learn it. It reads the range where the first value starts and the one
 * where the summaries show it closing (and the input's start on its own when the first line is short, or when a
 * value follows the first one). The last range may be summarized short or empty: it reaches the input's end.
 * options->threads serves that reading; the format in options is not used. When the answer is JSON, plan again
 * with JSON (the states carry their format). NLP_INVALID_ARGUMENT: summaries of another format, or of ranges that
 * do not follow each other from offset 0 inside the input. */
NLP_API int32_t nlp_detect_format_planned(const uint8_t* data, uint64_t size, const nlp_summary* const* summaries,
                                          uint64_t count, const nlp_options* options, int32_t* format);
NLP_API uint64_t nlp_state_offset(const nlp_state* state); /* the absolute offset the state stands at */
/* Nonzero when the fold went through a fault the summaries show (a backslash outside a string, a bracket closing
 * the wrong kind): the state is past the input's first fault, which a range before it reports; its range holds no
 * records. 0 does not mean that no fault comes before. */
NLP_API int32_t nlp_state_broken(const nlp_state* state);
/* The fewest arrays and objects open at any point of the range that `summary` covers (its start included), from
 * the state at its start; 0 when the fold cannot follow the range (the summary saw a fault there, its closing
 * brackets do not match, or the state is past a fault). With a selected array planned from its `[` (below), its
 * `]` stands in the first range or else in the first later range whose lowest depth is 0. */
NLP_API int32_t nlp_state_lowest_depth(const nlp_state* at_start, const nlp_summary* summary, uint64_t* depth,
                                       nlp_error* error);

/* Speculation, for a reader that reads each range once: it finds the range's records from an assumed state while
 * it summarizes the range, and keeps them when the fold's exact state agrees (else it reads the range again from
 * the exact state). nlp_state_assume gives the state at `begin` that the bytes around it make most likely:
 * bytes[0] is at absolute `offset` <= begin; bytes[begin - offset, size) are the range's (its summary's bytes), and
 * the bytes before begin (a few hundred are plenty) tell the last significant byte. final != 0: the bytes reach the
 * input's end. For lines and JSON Lines the state is exact when the bytes before reach the last byte before begin
 * that is not a space or tab; for CSV it is the likeliest state of the row automaton that the range does not
 * fault from; for arrays and streams the string state and open brackets the range's bytes imply (exact when the
 * range gets back to the depth of the records and, for an array, does not start inside a string that the wrong
 * string state also reads without a fault). At offset 0 it is the initial state. Any of them may be wrong:
 * nlp_state_agrees(exact, assumed) is nonzero when the records of any range read from `assumed` are those read
 * from `exact` (the parts of the states that decide them are equal); a broken state agrees with none. Both are for
 * an input planned as a whole, not for a selected array planned from its `[` (its records stand deeper). */
NLP_API int32_t nlp_state_assume(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t begin, int final,
                                 const nlp_options* options, nlp_state** out, nlp_error* error);
NLP_API int32_t nlp_state_agrees(const nlp_state* exact, const nlp_state* assumed);

/* The records of one range from its exact start state. bytes[0] is at absolute `offset`, where `start` stands
 * (the range's begin, or a resume point, see below); `size` may reach past range_end (the tail of the last
 * record). final != 0: the bytes reach the end of the input. range_end may be UINT64_MAX (everything).
 * Returns NLP_OK (all records of the range found, *out holds them), NLP_MALFORMED (*out holds the records before
 * the fault), or NLP_NEED_MORE (final == 0 and the bytes end before the range's records are settled): *out then
 * holds the records completed so far, and nlp_index_resume gives the offset R (>= offset) and the state there
 * from which to continue: keep only bytes from R, append more, and call again with offset R and that state.
 * R is the start of the unfinished record (or a later point), so a streaming reader holds at most about one
 * record plus one block. */
NLP_API int32_t nlp_records_in_range(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t range_end,
                                     int final, const nlp_state* start, const nlp_options* options, nlp_index** out,
                                     nlp_error* error);
/* As nlp_records_in_range, but *count is the number of those records and *out holds none of them: it is there
 * for nlp_index_resume after NLP_NEED_MORE (the caller frees it). Lines are counted from their starts, block by
 * block, without finding each line's end. */
NLP_API int32_t nlp_count_in_range(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t range_end, int final,
                                   const nlp_state* start, const nlp_options* options, uint64_t* count, nlp_index** out,
                                   nlp_error* error);
/* After NLP_NEED_MORE from nlp_records_in_range or nlp_count_in_range: the resume offset and a new state there (the
 * caller frees it). */
NLP_API int32_t nlp_index_resume(const nlp_index* index, uint64_t* resume_offset, nlp_state** resume_state,
                                 nlp_error* error);

/* Serialized forms: a few bytes plus about one bit per unmatched bracket. With capacity too small (or a null
 * buffer) the call writes nothing, sets *size to the size needed and returns NLP_INVALID_ARGUMENT. */
NLP_API int32_t nlp_summary_serialize(const nlp_summary* summary, uint8_t* buffer, uint64_t capacity, uint64_t* size);
NLP_API int32_t nlp_summary_deserialize(const uint8_t* buffer, uint64_t size, nlp_summary** out, nlp_error* error);
NLP_API void nlp_summary_free(nlp_summary* summary);
NLP_API int32_t nlp_state_serialize(const nlp_state* state, uint8_t* buffer, uint64_t capacity, uint64_t* size);
NLP_API int32_t nlp_state_deserialize(const uint8_t* buffer, uint64_t size, nlp_state** out, nlp_error* error);
NLP_API void nlp_state_free(nlp_state* state);

/* clang-format off */
/* ---- Planning a selected array (select, or key with path). ----
 * The documents around the selected arrays are walked by the selector, from the input's start to each array's
 * `[` and from past its `]` to the next one (or the end): usually a few bytes at each end of a document. Each
 * array is planned as an input of its own that starts at its `[` (format ARRAY, offsets counted from the `[`):
 * its summaries, fold and records as above, with every range of the input from the `[` on. The records end at
 * the array's closing bracket: the first range whose records report NLP_REASON_AFTER_ARRAY (at offset A,
 * counted from the `[`) holds the last of them, and the selector goes on from absolute `[` + A; when none does
 * (only whitespace follows the array), from the input's end. Every other fault the ranges report is the input's
 * first fault. nlp_state_lowest_depth tells without reading the ranges again which range holds the `]`: the
 * ranges from there to the first one that reports NLP_REASON_AFTER_ARRAY are the only ones to read for it (the
 * others may still hold faults of the elements, which their own records report). Together: the records, faults
 * (offsets and reasons) and NLP_NOT_FOUND of nlp_find_records with the same options.
 *
 *   nlp_selection_initial  the selector at the input's start (options must name a selector; the format is not
 *                          used).
 *   nlp_selection_find     from a selection that is not at an array: bytes[0] is at nlp_selection_offset(from).
 *                          NLP_OK with *found set: the next selected array, whose `[` is at
 *                          nlp_selection_offset(*found). NLP_OK with *found null: the input's documents are
 *                          complete and hold no more arrays (final != 0 only). NLP_NEED_MORE (final == 0): the
 *                          bytes end first; call again with more bytes from the same offset. NLP_NOT_FOUND or
 *                          NLP_MALFORMED, with error.offset, as nlp_find_records reports them.
 *   nlp_selection_past     the selector past the array that `found` stands at, resuming at `resume_offset` (any
 *                          offset after the array's `]` up to the first byte after it that is not whitespace).
 *
 * Selections serialize to a few bytes plus one bit per open level, like states. */
/* clang-format on */

typedef struct nlp_selection nlp_selection;
NLP_API int32_t nlp_selection_initial(const nlp_options* options, nlp_selection** out, nlp_error* error);
NLP_API int32_t nlp_selection_find(const uint8_t* bytes, uint64_t size, int final, const nlp_selection* from,
                                   const nlp_options* options, nlp_selection** found, nlp_error* error);
NLP_API int32_t nlp_selection_past(const nlp_selection* found, uint64_t resume_offset, nlp_selection** out,
                                   nlp_error* error);
NLP_API uint64_t nlp_selection_offset(const nlp_selection* selection); /* a resume point, or an array's `[` */
NLP_API int32_t nlp_selection_serialize(const nlp_selection* selection, uint8_t* buffer, uint64_t capacity,
                                        uint64_t* size);
NLP_API int32_t nlp_selection_deserialize(const uint8_t* buffer, uint64_t size, nlp_selection** out, nlp_error* error);
NLP_API void nlp_selection_free(nlp_selection* selection);

#ifdef __cplusplus
}
#endif

#endif /* NEWLINE_PARALLEL_H */
