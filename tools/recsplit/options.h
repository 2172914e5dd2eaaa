// Command-line options of recsplit.
#ifndef RECSPLIT_OPTIONS_H
#define RECSPLIT_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recsplit {

enum class Format { Auto, Lines, JsonLines, Array, Json, Csv, Tsv };
enum class Mode { Print, Count, Offsets, Chunks, Split, SplitRecords };
enum class ProgressSetting { Auto, On, Off };

struct Options {
  Format format = Format::Auto;
  Mode mode = Mode::Print;
  std::uint64_t parts = 0;   // N of --chunks and --split
  std::string prefix = "x";  // file name prefix of --split
  bool locate = false;       // --key or --select given: split the array they name
  bool selectGiven = false;  // --select
  std::string select;        // its path, as given
  std::string path = "{";    // structural symbols leading to the object
  std::string keyName;       // the member name as given
  std::size_t bufferSize = std::size_t{1} << 20;
  bool bufferSizeGiven = false;  // read(2) in buffers of this size even for regular files
  ProgressSetting progress = ProgressSetting::Auto;
  bool quiet = false;
  std::vector<std::string> files{"-"};  // the FILE operands, in order

  // CSV and TSV (--format csv or tsv, or auto with FILEs named so).
  bool csv = false;         // every FILE is read as CSV or TSV
  int csvDelimiter = -1;    // --delimiter; -1: ',' for CSV, TAB for TSV
  char csvQuote = '"';      // --quote
  char csvEscape = '\0';    // --escape; NUL: none
  bool csvRelaxed = false;  // --relaxed: quotes read as Python's csv module reads them
  bool header = false;      // --header: the first row of each FILE is its header

  // How records are written (the default output, --split, --split-records).
  bool compact = false;         // drop the whitespace outside strings
  bool zeroTerminated = false;  // end records with NUL, not a line break

  // Which records: the first `skip` are passed over, then at most `head`.
  std::uint64_t skip = 0;
  std::uint64_t head = UINT64_MAX;
  std::string filter;      // --filter: the command each chunk of --split goes to
  unsigned jobs = 0;       // threads for a regular file; 0: every available CPU
  bool keepGoing = false;  // JSON Lines: skip malformed records, exit 1 at the end

  // Output file names of --split and --split-records: PREFIX, a suffix of
  // `suffixLength` letters or digits (0: the default, which widens as GNU
  // split's does when it runs out), then `additionalSuffix`.
  std::uint64_t recordsPerFile = 0;  // N of --split-records
  bool numericSuffixes = false;
  std::string suffixStart;  // FROM of --numeric-suffixes=FROM: the first suffix's digits
  bool numericGiven = false;
  std::size_t suffixLength = 0;
  std::string additionalSuffix;
};

// The format FILE is read in: the one given, or under auto Csv or Tsv for a
// name ending in .csv or .tsv (also before .gz, .zst or .xz, in any case);
// Auto otherwise (standard input is never CSV under auto).
Format FileFormat(Options const& options, std::string const& file);

// The delimiter of a FILE read in `format` (Csv or Tsv).
char CsvDelimiter(Options const& options, Format format);

// Parses the command line. Prints --help or --version and exits 0, or prints
// a usage error and exits 2.
Options ParseOptions(int argc, char** argv);

// The threads of -j N (and the commands of --filter at a time): N when
// given, else the CPUs this process may run on (taskset, cpusets), as nproc
// counts them.
unsigned JobsFor(Options const& options);
// Of -j `jobs` given to a compressed file that several threads decode, the
// threads left to the record pass.
unsigned DecodeSpare(unsigned jobs);

// The threads that find (and decode) records at once: -j N, but no more than
// the CPUs this process may run on. More would find no record sooner, and
// each holds its share of the memory in flight (its piece's records, its
// decoded bytes), so what -j N holds stops growing with N past the CPUs.
// The pieces of the input are still cut for N.
unsigned ThreadsFor(Options const& options);

// `text` as a message quotes it: a long one is cut in the middle.
std::string Shortened(std::string const& text);

}  // namespace recsplit

#endif  // RECSPLIT_OPTIONS_H
