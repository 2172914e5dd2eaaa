/*
 * Turns the command line into a checked Options value and answers a few questions about it later:
 * the format and delimiter of one FILE, and how many jobs and threads to use. ParseOptions first
 * collects values in a getopt_long loop, where the small parsers check each argument alone, and
 * then tests combinations, since options may come in any order. CheckCsv runs among those later
 * tests and sets o.csv, using FileFormat for each FILE name. Any mistake ends the process through
 * Usage, so no error value travels back and a returned Options has passed these checks.
 * getopt_long keeps its position in global variables (optind, optarg, optopt), which the loop and
 * its error cases read directly.
 */
#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "cpus.h"
#include "errors.h"
#include "record_rules.h"
#include "selection.h"

#ifndef RECSPLIT_VERSION
// Must expand to a string literal, because kVersionText joins it to the literals beside it at
// compile time.
#define RECSPLIT_VERSION "unknown"
#endif

namespace recsplit {
namespace {

// Written as it stands with fputs, not as a printf format, so a percent sign here needs no
// doubling. The defaults and limits it names are set in code elsewhere, so a change to an option
// has to be made in both places.
constexpr char kHelp[] =
    "Usage: recsplit [OPTION]... [FILE]...\n"
    "Split each FILE into records: lines of text, JSON Lines, the elements of a\n"
    "JSON array (also one found under a key deep inside a document) or the rows\n"
    "of a CSV file, without parsing it. With no FILE, or when FILE is -, read standard input. Several\n"
    "FILEs are read in turn as one sequence of records. Input compressed with\n"
    "gzip, zstd or xz is recognised by its first bytes and decompressed as it is\n"
    "read; offsets and chunks then count uncompressed bytes.\n"
    "\n"
    "Input:\n"
    "  -f, --format=FORMAT    lines, jsonl, array, json, csv, tsv or auto (the\n"
    "                           default).\n"
    "                           json: JSON values in any layout, separated by\n"
    "                           whitespace (a pretty document, `jq .` output, JSON\n"
    "                           Lines); each top-level value is a record. jsonl:\n"
    "                           strictly one value per line. auto: when the first\n"
    "                           line holds a complete value and another value\n"
    "                           follows, json; otherwise a first byte '[' means\n"
    "                           array; otherwise json; but a FILE named *.csv or\n"
    "                           *.tsv (also before .gz, .zst or .xz) is csv or tsv.\n"
    "                           A leading UTF-8 byte order mark is skipped in\n"
    "                           every format\n"
    "      --select=PATH      split the array that PATH names in each document: a\n"
    "                           jq-like path (.data.rows, .a[0].b, .[\"odd key\"])\n"
    "                           or a JSON Pointer (/data/rows)\n"
    "      --key=KEY          split the array that is the value of member KEY, a\n"
    "                           plain name (--key items), compared with the member\n"
    "                           names after their escapes are decoded\n"
    "      --path=SYMBOLS     the structural symbols ([ ] { } \" \\) that lead from\n"
    "                           the document's first byte to the object holding KEY,\n"
    "                           ending with '{' (default '{': the document is that\n"
    "                           object; '{\"\"{' is the object under its first key,\n"
    "                           '[{' the first element of a top-level array)\n"
    "      --buffer-size=SIZE read the input in buffers of SIZE bytes (suffixes K,\n"
    "                           M, G, T: powers of 1024; default 1M); a record longer\n"
    "                           than the buffer grows it. Without this option a\n"
    "                           regular file is memory-mapped instead\n"
    "\n"
    "CSV and TSV (a record is a row; tsv is csv with TAB between fields):\n"
    "      --delimiter=C      the byte between fields (default ',', for tsv TAB;\n"
    "                           '\\t' or 'tab' also mean TAB)\n"
    "      --quote=C          the quote that encloses a field (default '\"')\n"
    "      --escape=C         a byte that makes the byte after it data (default:\n"
    "                           none)\n"
    "      --relaxed          read a quote inside an unquoted field, bytes after a\n"
    "                           closing quote and an unclosed quote as Python's csv\n"
    "                           module does, instead of reporting them malformed\n"
    "      --header           the first row of each FILE is its header: not a\n"
    "                           record (not counted, skipped or offset), written\n"
    "                           before the rows of the default output and at the\n"
    "                           top of every part and of every --filter input\n"
    "\n"
    "Output (one of these; the default writes each record on its own line):\n"
    "  -c, --count            write the number of records\n"
    "      --offsets          write 'OFFSET<TAB>LENGTH' of each record in the input\n"
    "      --chunks=N         write at most N byte ranges 'OFFSET<TAB>LENGTH' of\n"
    "                           about equal size that together cover the input;\n"
    "                           each range after the first starts at a record,\n"
    "                           and each holds at least one\n"
    "      --split=N          write the records of the N ranges of --chunks into N\n"
    "                           files PREFIX00, PREFIX01, ... (empty when there are\n"
    "                           fewer ranges), one record per line\n"
    "      --split-records=N  write N records per file, as 'split -l N' writes\n"
    "                           lines: PREFIXaa, PREFIXab, ... (none for no record)\n"
    "      --prefix=PREFIX    file name prefix for --split (default 'x')\n"
    "      --filter=CMD       with --split or --split-records: write each part's\n"
    "                           records to the standard input of its own 'sh -c\n"
    "                           CMD' (FILE in its environment: the part's name),\n"
    "                           -j at a time; their outputs go to standard\n"
    "                           output in order\n"
    "  -d                     use digits as suffixes (the only kind for --split)\n"
    "      --numeric-suffixes[=FROM]  the same, starting at FROM (the suffixes\n"
    "                           then keep their length)\n"
    "  -a, --suffix-length=N  suffixes of N characters (default: 2, growing as GNU\n"
    "                           split's do for --split-records)\n"
    "      --additional-suffix=SUFFIX  append SUFFIX to the file names\n"
    "\n"
    "  With several FILEs, --count writes one count per FILE and a total, as wc\n"
    "  does; --offsets and --chunks write each FILE's lines under '==> FILE <=='.\n"
    "\n"
    "Records written (the default output, --split, --split-records):\n"
    "      --compact          drop the whitespace outside strings, as 'jq -c'\n"
    "  -z, --zero-terminated  end each record with NUL instead of a line break,\n"
    "                           and keep its line breaks\n"
    "      --skip=N           pass over the first N records\n"
    "      --head=N           stop after N records\n"
    "      --keep-going       JSON Lines and json: report a malformed record with\n"
    "                           its position, skip the rest of the line and go\n"
    "                           on; exit 1 at the end if any was skipped\n"
    "\n"
    "  A record is a non-empty line (lines), a JSON Lines record without the\n"
    "  whitespace after it (jsonl; blank lines are skipped), an array element\n"
    "  without its separator and the whitespace around it (array) or a top-level\n"
    "  value (json), or a row without its line break (csv; blank lines are\n"
    "  skipped). Every format is strict at every depth: brackets match,\n"
    "  commas and colons stand where JSON puts them, numbers and literals follow\n"
    "  JSON's grammar; string contents are not examined. The default\n"
    "  output replaces each raw CR or LF inside an element by a space, so a\n"
    "  pretty-printed array becomes JSON Lines; CSV rows are written as they are\n"
    "  (line breaks inside quotes kept), each followed by LF.\n"
    "\n"
    "Other:\n"
    "  -j, --jobs=N           find the records of a regular file with N threads\n"
    "                           (default: every available CPU; 1: one pass in\n"
    "                           this thread); the output is the same for every N\n"
    "      --progress         show progress on standard error (the default when\n"
    "                           it is a terminal and the input exceeds 4 MiB)\n"
    "      --no-progress      never show progress\n"
    "  -q, --quiet, --silent  show no progress\n"
    "      --help             display this help and exit\n"
    "      --version          output version information and exit\n"
    "\n"
    "--chunks and --split need the input's size: input that is not a regular file\n"
    "is first copied into a temporary file (in TMPDIR, default /tmp). Scan state\n"
    "grows with the nesting depth of the values that --key passes over.\n"
    "\n"
    "Exit status:\n"
    "  0  all records written\n"
    "  1  malformed input (the message gives the byte offset, line and column;\n"
    "     every complete record before it was written), or KEY or the path\n"
    "     is absent, or the value of KEY is not an array\n"
    "  2  usage error\n"
    "  3  input/output error (a corrupt or cut compressed stream too), or memory\n"
    "     exhausted\n"
    "  With several FILEs, the highest status of any.\n"
    "\n"
    "Examples:\n"
    "  recsplit data.json > data.jsonl      a JSON array as JSON Lines\n"
    "  recsplit -c logs.jsonl               count the records\n"
    "  recsplit --key items doc.json        the elements of doc.json's \"items\"\n"
    "  recsplit --chunks 8 data.json        byte ranges for 8 workers\n"
    "  recsplit --split 4 --prefix part- data.json\n"
    "  recsplit --split-records 1000 -d --additional-suffix .jsonl logs.jsonl.gz\n"
    "  recsplit --compact --head 10 data.json\n"
    "  recsplit --header --split-records 1000 -d --additional-suffix .csv data.csv\n";

// Being noreturn, it lets callers use it in the middle of an expression check and go on without an
// else or a return. The format attribute makes the compiler check the arguments against the
// format, which matters because user text is passed through here; such text belongs in a %s
// argument, never in the format itself.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Usage(char const* format, ...) {
  std::fputs("recsplit: ", stderr);
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputs("\nTry 'recsplit --help' for more information.\n", stderr);
  std::exit(kExitUsage);
}

// A decimal count in [1, limit].
std::uint64_t ParseCount(char const* option, char const* text, std::uint64_t limit) {
  // Digits are read by hand, so a sign, a leading space or an empty text stops the loop at once
  // and ends in the "invalid count" message; strtoull would accept the first two.
  char const* p = text;
  std::uint64_t value = 0;
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p, any = true) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, so value never wraps. With limit 255 and the text 256, value is 25
    // at the digit 6 and (255 - 6) / 10 is 24, so it is refused; for 255 the bound is 25 and the
    // digit is taken. The limit must be at least 9, or limit - digit would wrap below zero.
    if (value > (limit - digit) / 10) {
      Usage("%s: number too large: '%s' (at most %llu)", option, text, static_cast<unsigned long long>(limit));
    }
    value = value * 10 + digit;
  }
  // Zero is refused here, which lets callers divide by the count, subtract one from it or keep 0
  // for "not given". Leading zeros are harmless: 007 is 7.
  if (!any || *p != '\0' || value == 0) {
    Usage("%s: invalid count: '%s' (a whole number from 1)", option, text);
  }
  return value;
}

// SIZE: a positive whole number with an optional suffix K, M, G or T (powers of
// 1024, either case, optionally followed by "iB" or "B").
std::size_t ParseSize(char const* text) {
  // Unlike ParseCount, this only notes an overflow and reads on, so that a malformed text is
  // reported as invalid even when its digits are too many, and the size message is kept for texts
  // that are well formed.
  char const* p = text;
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p, any = true) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Once overflow is set, value has wrapped and means nothing; the flag has to be tested before
    // value is used.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // The suffix becomes a shift, 10 bits for each power of 1024. With no suffix it stays 0 and p is
  // left where the digits ended.
  int shift = 0;
  switch (*p) {
    case 'k':
    case 'K':
      shift = 10;
      ++p;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++p;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++p;
      break;
    case 't':
    case 'T':
      shift = 40;
      ++p;
      break;
    default: break;
  }
  // The longer spellings count only after a unit letter: 64KiB and 64KB both mean 64K, while 10B
  // leaves p at the B and is refused below. The letter may be in either case, but "iB" and "B"
  // must be spelled exactly so.
  if (shift != 0 && (std::strcmp(p, "iB") == 0 || std::strcmp(p, "B") == 0)) p += std::strlen(p);
  // A wrapped value can be exactly 0, as for 18446744073709551616 (2 to the power 64). The
  // overflow test keeps that text out of this message, so it is reported as too large instead.
  if (!any || *p != '\0' || (value == 0 && !overflow))
    Usage("invalid buffer size: '%s' (a number with an optional K, M, G or T)", text);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;
  // Compares against the limit shifted down rather than the value shifted up, which could lose
  // high bits. For 2T the bound is 2^40 >> 40 = 1, so 2 is refused; for 1024G it is 2^40 >> 30 =
  // 1024, so the size is accepted and becomes exactly 2^40.
  if (overflow || value > (kLimit >> shift)) Usage("buffer size too large: '%s' (at most 1T)", text);
  return static_cast<std::size_t>(value << shift);
}

// --help and --version: a failed write is reported like any other.
[[noreturn]] void PrintAndExit(char const* text) {
  std::fputs(text, stdout);
  // stdout is buffered, so a full disk or closed output may show only at the flush. ferror also
  // catches a failure that happened earlier, during fputs, when the flush itself has nothing left
  // to write.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(kExitOk);
  std::fprintf(stderr, "recsplit: standard output: %s\n", std::strerror(errno));
  std::_Exit(kExitIo);  // not exit(): it would flush the failed output again
}

// The version, and the compressed inputs this build reads (the tests read
// them here too).
constexpr char kVersionText[] = "recsplit (newline) " RECSPLIT_VERSION
                                "\ncompressed input:"
#if NEWLINE_HAVE_ZLIB
                                " gzip"
#endif
#if NEWLINE_HAVE_ZSTD
                                " zstd"
#endif
#if NEWLINE_HAVE_LZMA
                                " xz"
#endif
#if !NEWLINE_HAVE_ZLIB && !NEWLINE_HAVE_ZSTD && !NEWLINE_HAVE_LZMA
                                " none"
#endif
                                "\n";

// The second character is read only when the first is '-', so an empty argument is never read past
// its terminator.
bool IsLongArgument(char const* arg) { return arg[0] == '-' && arg[1] == '-'; }

// Values for options that have no letter. They start at 256, above any character code, so they
// cannot collide with the letters getopt_long returns; the error cases in ParseOptions rely on the
// same boundary when they compare optopt with 256.
enum LongOnly : int {
  kOffsets = 256,
  kChunks,
  kSplit,
  kPrefix,
  kPath,
  kKey,
  kBufferSize,
  kProgress,
  kNoProgress,
  kHelpOption,
  kVersion,
  kCompact,
  kSplitRecords,
  kAdditionalSuffix,
  kHead,
  kSkip,
  kKeepGoing,
  kFilter,
  kSelect,
  kDelimiter,
  kQuote,
  kEscape,
  kRelaxed,
  kHeader,
};

// One byte of the CSV dialect, as users type it: the byte itself, or TAB
// spelled '\t' or 'tab' (a backslash also as '\\').
char ParseByte(char const* option, char const* text) {
  // An empty text has n == 0 and falls through to the error, so the result is never NUL. That
  // leaves '\0' free to mean "no escape" in csvEscape.
  std::size_t const n = std::strlen(text);
  char c = text[0];
  if (std::strcmp(text, "\\t") == 0 || strcasecmp(text, "tab") == 0) {
    c = '\t';
  } else if (std::strcmp(text, "\\\\") == 0) {
    c = '\\';
  } else if (n != 1) {
    // Length is counted in bytes, so a single character that takes several bytes in UTF-8 is
    // refused as well. The text comes from the user and may be long, hence Shortened.
    Usage("%s: '%s' is not one byte (a single character; '\\t' or 'tab' for TAB)", option, Shortened(text).c_str());
  }
  // Tested after the spellings are resolved. option + 2 steps over the two dashes, so for --quote
  // the message ends in "cannot be the quote".
  if (c == '\n' || c == '\r') Usage("%s: a line break cannot be the %s", option, option + 2);
  return c;
}

// A decimal number in [0, 2^64).
std::uint64_t ParseNumber(char const* option, char const* text) {
  // Differs from ParseCount in accepting 0, which --head and --skip allow.
  std::uint64_t value = 0;
  char const* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      Usage("%s: number too large: '%s'", option, text);
    value = value * 10 + digit;
  }
  // p == text means that no digit was read, which covers the empty text; anything left after the
  // digits, as in 10k, is refused too.
  if (p == text || *p != '\0') Usage("%s: invalid number: '%s' (a whole number from 0)", option, text);
  return value;
}

// These names appear in messages after "--format", so they have to match the words that
// ParseOptions accepts for -f. The switch has no default, which lets a compiler that checks enum
// switches point out a Format added without a name.
char const* FormatName(Format format) {
  switch (format) {
    case Format::Lines: return "lines";
    case Format::JsonLines: return "jsonl";
    case Format::Array: return "array";
    case Format::Json: return "json";
    case Format::Csv: return "csv";
    case Format::Tsv: return "tsv";
    case Format::Auto: break;
  }
  return "auto";
}

// Whether the run reads CSV (every FILE, or none: a run is not both), and
// the options that CSV refuses or that apply to CSV alone. `csvOption`: the
// first of the latter given, or null.
void CheckCsv(Options& o, char const* csvOption) {
  // With an explicit --format, FileFormat gives the same answer for each FILE, so named is either
  // 0 or the number of files. A mixture can therefore arise only under auto, for example from
  // "a.csv b.json", or from "a.csv -", because standard input has no name to judge by.
  std::size_t named = 0;
  for (std::string const& file : o.files)
    if (FileFormat(o, file) == Format::Csv || FileFormat(o, file) == Format::Tsv) ++named;
  if (named > 0 && named < o.files.size())
    Usage(
        "FILEs named *.csv or *.tsv are read as CSV: they cannot be mixed with FILEs in other formats under "
        "--format auto");
  // From here on named is either 0 or covers each FILE, so one flag describes the whole run. A run
  // may still hold both .csv and .tsv files, which differ in their delimiter.
  o.csv = named > 0;
  std::string const format =
      o.format == Format::Auto ? "--format auto" : std::string("--format ") + FormatName(o.format);
  if (!o.csv) {
    // Without CSV input there is nothing more to check, unless an option was given that has a
    // meaning for CSV alone.
    if (csvOption == nullptr) return;
    if (o.format == Format::Auto)
      Usage("%s applies to CSV: give --format csv or tsv (or FILEs named *.csv or *.tsv)", csvOption);
    Usage("%s applies to CSV: it cannot be combined with %s", csvOption, format.c_str());
  }
  // Under auto the user typed no format, so the messages speak of CSV instead of quoting an option
  // that was not given.
  std::string const csv = o.format == Format::Auto ? std::string("CSV") : format;
  if (o.compact) Usage("--compact applies to JSON: it cannot be combined with %s", csv.c_str());
  if (o.keepGoing) Usage("--keep-going skips malformed JSON Lines records: it cannot be combined with %s", csv.c_str());
  if (o.locate)
    Usage("%s splits a JSON array: it cannot be combined with %s", o.selectGiven ? "--select" : "--key", csv.c_str());
  // The delimiter, the quote and the escape must be three different bytes, or a byte in the input
  // would have two meanings. An escape of '\0' stands for none and is left out of the comparison.
  auto clash = [&](char delimiter) {
    if (delimiter == o.csvQuote) Usage("--quote: the quote cannot be the delimiter (%s)", Describe(o.csvQuote).c_str());
    if (o.csvEscape != '\0' && (delimiter == o.csvEscape || o.csvEscape == o.csvQuote))
      Usage("--escape: the escape cannot be the %s (%s)", o.csvEscape == o.csvQuote ? "quote" : "delimiter",
            Describe(o.csvEscape).c_str());
  };
  // Checked for each FILE because the default delimiter depends on its name: --quote=, clashes for
  // a.csv, whose delimiter is the comma, but not for a.tsv, whose delimiter is TAB.
  for (std::string const& file : o.files) clash(CsvDelimiter(o, FileFormat(o, file)));
}

}  // namespace

// Judges by the name alone and opens nothing. A result of Auto means that the name did not settle
// the format; an explicit --format always wins over the name.
Format FileFormat(Options const& options, std::string const& file) {
  if (options.format != Format::Auto || file == "-") return options.format;
  std::string name = file;
  // The cast to unsigned char is required: tolower is undefined for the negative values that bytes
  // above 127 have where char is signed.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto endsWith = [&](char const* suffix) {
    std::size_t const n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  // Takes off one compression suffix at most, then looks at what remains: Data.CSV.GZ becomes
  // data.csv and is Csv, while a.csv.gz.xz becomes a.csv.gz and stays Auto.
  for (char const* compressed : {".gz", ".zst", ".xz"})
    if (endsWith(compressed)) {
      name.resize(name.size() - std::strlen(compressed));
      break;
    }
  if (endsWith(".csv")) return Format::Csv;
  if (endsWith(".tsv")) return Format::Tsv;
  return Format::Auto;
}

// A negative csvDelimiter means that --delimiter was not given. A given one applies to csv and tsv
// alike; otherwise the format passed in chooses, and anything but Tsv gets the comma.
char CsvDelimiter(Options const& options, Format format) {
  if (options.csvDelimiter >= 0) return static_cast<char>(options.csvDelimiter);
  return format == Format::Tsv ? '\t' : ',';
}

// Texts of up to 100 bytes come back unchanged. The margin of 20 keeps the marker from making a
// text longer: 101 bytes become 40 + 17 + 40 = 97. The cut is made by bytes and may fall inside a
// multi-byte character, so the result suits messages, not further processing.
std::string Shortened(std::string const& text) {
  constexpr std::size_t kHalf = 40;
  if (text.size() <= 2 * kHalf + 20) return text;
  return text.substr(0, kHalf) + "...(" + std::to_string(text.size()) + " bytes)..." + text.substr(text.size() - kHalf);
}

// The loop stores values and refuses what is wrong on its own or clashes with an earlier output
// option. Rules that relate different options wait until the loop is over, when the final values
// are known. When a value option is repeated, the last one counts.
Options ParseOptions(int argc, char** argv) {
  // An option that also has a letter carries that letter as its value, so one case below serves
  // both spellings. The null third field makes getopt_long return that value. The entry of nulls
  // at the end stops getopt_long and also the loop that counts matching names.
  static option const kLong[] = {
      {"format", required_argument, nullptr, 'f'},
      {"count", no_argument, nullptr, 'c'},
      {"offsets", no_argument, nullptr, kOffsets},
      {"chunks", required_argument, nullptr, kChunks},
      {"split", required_argument, nullptr, kSplit},
      {"prefix", required_argument, nullptr, kPrefix},
      {"path", required_argument, nullptr, kPath},
      {"key", required_argument, nullptr, kKey},
      {"buffer-size", required_argument, nullptr, kBufferSize},
      {"progress", no_argument, nullptr, kProgress},
      {"no-progress", no_argument, nullptr, kNoProgress},
      {"quiet", no_argument, nullptr, 'q'},
      {"silent", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, kHelpOption},
      {"version", no_argument, nullptr, kVersion},
      {"compact", no_argument, nullptr, kCompact},
      {"zero-terminated", no_argument, nullptr, 'z'},
      {"split-records", required_argument, nullptr, kSplitRecords},
      {"numeric-suffixes", optional_argument, nullptr, 'd'},
      {"suffix-length", required_argument, nullptr, 'a'},
      {"additional-suffix", required_argument, nullptr, kAdditionalSuffix},
      {"head", required_argument, nullptr, kHead},
      {"skip", required_argument, nullptr, kSkip},
      {"keep-going", no_argument, nullptr, kKeepGoing},
      {"jobs", required_argument, nullptr, 'j'},
      {"filter", required_argument, nullptr, kFilter},
      {"select", required_argument, nullptr, kSelect},
      {"delimiter", required_argument, nullptr, kDelimiter},
      {"quote", required_argument, nullptr, kQuote},
      {"escape", required_argument, nullptr, kEscape},
      {"relaxed", no_argument, nullptr, kRelaxed},
      {"header", no_argument, nullptr, kHeader},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  // These record that an option was given, which its value cannot tell: --head=0 or a prefix equal
  // to the default must still be refused in a mode that does not take it.
  bool pathGiven = false, prefixGiven = false, namingGiven = false, headGiven = false, skipGiven = false;
  bool keyGiven = false;
  char const* csvOption = nullptr;  // the first option that applies to CSV only
  auto csvOnly = [&](char const* name) {
    if (csvOption == nullptr) csvOption = name;
  };
  char const* modeOption = nullptr;  // the output option met first
  // Repeating an output option is accepted as long as the mode stays the same, so in --split=4
  // --split=8 the second count replaces the first. Two different modes are an error that names
  // both options.
  auto setMode = [&](Mode mode, char const* name) {
    if (modeOption != nullptr && o.mode != mode) Usage("%s and %s cannot be combined", modeOption, name);
    modeOption = name;
    o.mode = mode;
  };
  // Silences getopt's own messages, so that errors go through Usage with its wording and exit
  // status.
  opterr = 0;
  for (;;) {
    // The leading colon makes a missing argument come back as ':' instead of '?', which separates
    // the two error cases below. The d has no colon, so -d5 is read as -d followed by an unknown
    // option 5; a start value can be given only as --numeric-suffixes=FROM.
    int c = getopt_long(argc, argv, ":f:cqzda:j:", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'f':
        if (std::strcmp(optarg, "lines") == 0)
          o.format = Format::Lines;
        else if (std::strcmp(optarg, "jsonl") == 0)
          o.format = Format::JsonLines;
        else if (std::strcmp(optarg, "array") == 0)
          o.format = Format::Array;
        else if (std::strcmp(optarg, "json") == 0)
          o.format = Format::Json;
        else if (std::strcmp(optarg, "csv") == 0)
          o.format = Format::Csv;
        else if (std::strcmp(optarg, "tsv") == 0)
          o.format = Format::Tsv;
        else if (std::strcmp(optarg, "auto") == 0)
          o.format = Format::Auto;
        else
          Usage("invalid format: '%s' (choose lines, jsonl, array, json, csv, tsv or auto)", optarg);
        break;
      case 'c': setMode(Mode::Count, "--count"); break;
      case kOffsets: setMode(Mode::Offsets, "--offsets"); break;
      case kChunks:
        setMode(Mode::Chunks, "--chunks");
        o.parts = ParseCount("--chunks", optarg, std::numeric_limits<std::uint32_t>::max());
        break;
      case kSplit:
        setMode(Mode::Split, "--split");
        o.parts = ParseCount("--split", optarg, 1000000);
        break;
      case kSplitRecords:
        setMode(Mode::SplitRecords, "--split-records");
        o.recordsPerFile = ParseCount("--split-records", optarg, std::numeric_limits<std::uint64_t>::max());
        break;
      case kPrefix:
        o.prefix = optarg;
        prefixGiven = true;
        break;
      case 'd':
        // numericSuffixes is later forced on for --split, while numericGiven is set only here in
        // this function and so still tells whether the user asked for digits.
        o.numericSuffixes = o.numericGiven = namingGiven = true;
        if (optarg != nullptr) {
          // The empty value needs its own test, because strspn and strlen would both give 0 and
          // agree. It also ensures that size() - 1 below does not wrap.
          if (*optarg == '\0' || std::strspn(optarg, "0123456789") != std::strlen(optarg))
            Usage("'%s': invalid start value for numerical suffix", optarg);
          o.suffixStart = optarg;
          // Drops leading zeros but keeps the last digit: 007 becomes 7, and for 000 the search
          // finds nothing, so the minimum is 2 and a single 0 remains. The length check after the
          // loop thus counts significant digits only.
          o.suffixStart.erase(0, std::min(o.suffixStart.find_first_not_of('0'), o.suffixStart.size() - 1));
        }
        break;
      case 'a':
        o.suffixLength = static_cast<std::size_t>(ParseCount("--suffix-length", optarg, 255));
        namingGiven = true;
        break;
      case kAdditionalSuffix:
        o.additionalSuffix = optarg;
        if (o.additionalSuffix.find('/') != std::string::npos)
          Usage("invalid suffix '%s', contains directory separator", optarg);
        namingGiven = true;
        break;
      case kCompact: o.compact = true; break;
      case 'z': o.zeroTerminated = true; break;
      case 'j': o.jobs = static_cast<unsigned>(ParseCount("--jobs", optarg, kMaxThreads)); break;
      case kHead:
        o.head = ParseNumber("--head", optarg);
        headGiven = true;
        break;
      case kSkip:
        o.skip = ParseNumber("--skip", optarg);
        skipGiven = true;
        break;
      case kKeepGoing: o.keepGoing = true; break;
      case kDelimiter:
        // The cast keeps bytes above 127 from turning negative, since a negative csvDelimiter
        // means "not given".
        o.csvDelimiter = static_cast<unsigned char>(ParseByte("--delimiter", optarg));
        csvOnly("--delimiter");
        break;
      case kQuote:
        o.csvQuote = ParseByte("--quote", optarg);
        csvOnly("--quote");
        break;
      case kEscape:
        o.csvEscape = ParseByte("--escape", optarg);
        csvOnly("--escape");
        break;
      case kRelaxed:
        o.csvRelaxed = true;
        csvOnly("--relaxed");
        break;
      case kHeader:
        o.header = true;
        csvOnly("--header");
        break;
      case kFilter: o.filter = optarg; break;
      case kSelect:
        o.select = optarg;
        o.selectGiven = true;
        o.locate = true;
        break;
      case kPath:
        o.path = optarg;
        pathGiven = true;
        break;
      case kKey:
        o.keyName = optarg;
        keyGiven = true;
        o.locate = true;
        break;
      case kBufferSize:
        o.bufferSize = ParseSize(optarg);
        o.bufferSizeGiven = true;
        break;
      case kProgress: o.progress = ProgressSetting::On; break;
      case kNoProgress: o.progress = ProgressSetting::Off; break;
      case 'q': o.quiet = true; break;
      // PrintAndExit does not return, so these two cases need no break. They act as soon as they
      // are met: an error in an earlier option comes first, while later options and the
      // combination checks are not reached.
      case kHelpOption: PrintAndExit(kHelp);
      case kVersion: PrintAndExit(kVersionText);
      case ':':
        // A long option with a short form reports its letter in optopt as well, so --format and -f
        // without an argument look alike there. The text of the argument itself decides which
        // wording is used.
        if (optopt > 0 && optopt < 256 && !IsLongArgument(argv[optind - 1])) {
          char letter[2] = {static_cast<char>(optopt), '\0'};
          Usage("option requires an argument -- '%s'", letter);
        }
        Usage("option '%s' requires an argument", argv[optind - 1]);
      default: {
        // optopt: the letter of an unknown short option, 0 for an unknown
        // long one, the option's value for a long option given an argument.
        if (optopt != 0 && optopt != 'c' && optopt != 'q' && optopt != 'z' && optopt != 'd' && optopt < 256) {
          char letter[2] = {static_cast<char>(optopt), '\0'};
          Usage("invalid option -- '%s'", letter);
        }
        char const* arg = argv[optind - 1];
        std::string name(arg, std::strcspn(arg, "="));
        if (optopt != 0) Usage("option '%s' doesn't allow an argument", name.c_str());
        // getopt_long returns the same result for an unknown name and for an ambiguous
        // abbreviation. Counting the table names that begin with the text tells them apart: --sp
        // fits split and split-records and is ambiguous, --xyz fits none. The part from '=' on was
        // cut off above so that it does not spoil the comparison.
        int matches = 0;
        for (option const* l = kLong; l->name != nullptr; ++l)
          if (name.size() > 2 && std::strncmp(l->name, name.c_str() + 2, name.size() - 2) == 0) ++matches;
        Usage(matches > 1 ? "option '%s' is ambiguous" : "unrecognized option '%s'", name.c_str());
      }
    }
  }
  // GNU getopt_long moves the operands behind the options by default, so FILEs may stand between
  // options and are still found from optind on. With no operand, files keeps the value that
  // Options gives it.
  if (optind < argc) o.files.assign(argv + optind, argv + argc);
  bool several = o.files.size() > 1;

  if (pathGiven && !o.locate) Usage("--path needs --key");
  CheckCsv(o, csvOption);
  bool splitting = o.mode == Mode::Split || o.mode == Mode::SplitRecords;
  if (prefixGiven && !splitting) Usage("--prefix needs --split or --split-records");
  if (namingGiven && !splitting) Usage("the suffix options need --split or --split-records");
  if (several && o.mode == Mode::Split) Usage("--split=N takes one FILE (--split-records takes several)");
  if ((headGiven || skipGiven) && (o.mode == Mode::Chunks || o.mode == Mode::Split))
    Usage("--head and --skip cannot be combined with %s", o.mode == Mode::Chunks ? "--chunks" : "--split=N");
  if (o.compact && o.format == Format::Lines)
    Usage("--compact applies to JSON: it cannot be combined with --format lines");
  if ((o.compact || o.zeroTerminated) && (o.mode == Mode::Count || o.mode == Mode::Offsets || o.mode == Mode::Chunks))
    Usage("%s shapes the records written: it cannot be combined with %s", o.compact ? "--compact" : "-z",
          o.mode == Mode::Count     ? "--count"
          : o.mode == Mode::Offsets ? "--offsets"
                                    : "--chunks");
  if (o.keepGoing && (o.locate || o.format == Format::Lines || o.format == Format::Array))
    Usage("--keep-going skips malformed JSON Lines records: it cannot be combined with %s", o.locate ? "--key"
                                                                                            : o.format == Format::Lines
                                                                                                ? "--format lines"
                                                                                                : "--format array");
  if (o.selectGiven && keyGiven) Usage("--select and --key cannot be combined");
  if (o.locate) {
    if (o.format == Format::Lines || o.format == Format::JsonLines)
      Usage("%s splits an array: it cannot be combined with --format %s", o.selectGiven ? "--select" : "--key",
            o.format == Format::Lines ? "lines" : "jsonl");
    // The path must be non-empty, hold nothing but structural symbols and end where an object
    // opens: '[{' passes, '[' and '{a{' do not. The emptiness test comes first because back()
    // needs at least one character.
    if (o.path.empty() || o.path.find_first_not_of("[]{}\"\\") != std::string::npos || o.path.back() != '{')
      Usage("invalid path: '%s' (structural symbols [ ] { } \" \\ ending with '{')", Shortened(o.path).c_str());
    std::string error = SelectorError(o);
    // The text is passed through %s, so a percent sign in it is printed and not read as a format.
    if (!error.empty()) Usage("%s", error.c_str());
  }
  if (!o.filter.empty() && o.mode != Mode::Split && o.mode != Mode::SplitRecords)
    Usage("--filter needs --split or --split-records");
  if (o.mode == Mode::Split && o.prefix.empty()) Usage("--prefix: the prefix is empty");
  // An unset length counts as two characters here: --numeric-suffixes=100 is refused by itself and
  // accepted with -a 3.
  if (!o.suffixStart.empty() && o.suffixStart.size() > (o.suffixLength == 0 ? 2 : o.suffixLength))
    Usage("numerical suffix start value is too large for the suffix length");
  if (o.mode == Mode::Split) {
    // --split=N names every file from the start: the suffixes must hold N.
    std::size_t needed = 1;
    // Counts the digits of the highest index, N - 1. For N = 100 it is 99 and needed becomes 2;
    // for N = 101 it is 100 and needed becomes 3. ParseCount has ruled out N = 0, so the
    // subtraction cannot wrap.
    for (std::uint64_t last = o.parts - 1; last >= 10; last /= 10) ++needed;
    if (o.suffixLength == 0)
      o.suffixLength = needed < 2 ? 2 : needed;
    else if (o.suffixLength < needed)
      Usage("--suffix-length=%zu is too short for %llu files", o.suffixLength,
            static_cast<unsigned long long>(o.parts));
    o.numericSuffixes = true;
  }
  return o;
}

// 0 means that --jobs was not given, which is unambiguous because ParseCount refuses 0.
unsigned JobsFor(Options const& options) { return options.jobs != 0 ? options.jobs : AvailableCpus(); }

// Differs from JobsFor in never exceeding the available CPUs: with --jobs=16 on 4 CPUs, JobsFor
// gives 16 and this gives 4.
unsigned ThreadsFor(Options const& options) { return std::min(JobsFor(options), AvailableCpus()); }
// About a third of the jobs, but at least one as soon as there are two: 2 gives 1, 8 gives 2 and 9
// gives 3. 0 and 1 are returned as they are.
unsigned DecodeSpare(unsigned jobs) { return jobs <= 1 ? jobs : std::max(1u, jobs / 3); }

}  // namespace recsplit
