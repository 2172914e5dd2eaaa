/* Counts the records of a file two ways with libnewline_parallel: all at once
 * with every thread (nlp_count), and by the planning steps an engine spread
 * over several machines would run (summarize each piece alone, combine the
 * summaries, then find each piece's records from its start state).
 *
 *   parallel_count FILE [PIECES]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "newline_parallel.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [PIECES]\n", argv[0]);
    return 2;
  }
  uint64_t pieces = argc > 2 ? strtoull(argv[2], NULL, 10) : 4;
  if (pieces == 0) pieces = 1;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 3;
  }
  uint64_t size = (uint64_t)st.st_size;
  const uint8_t* data = (const uint8_t*)"";
  if (size > 0) {
    void* map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      perror("mmap");
      return 3;
    }
    data = (const uint8_t*)map;
  }

  nlp_options options;
  nlp_options_init(&options);
  int32_t format;
  nlp_detect_format(data, size, 1, &format);
  options.format = format;

  /* 1. All at once. */
  uint64_t count = 0;
  nlp_error error;
  int32_t status = nlp_count(data, size, &options, &count, &error);
  if (status == NLP_MALFORMED)
    fprintf(stderr, "malformed at byte %llu: %s\n", (unsigned long long)error.offset, nlp_reason_text(error.reason));

  /* 2. Planned: summaries (any order, anywhere), one fold, records per piece. */
  nlp_summary** summaries = (nlp_summary**)calloc(pieces, sizeof *summaries);
  nlp_state** states = (nlp_state**)calloc(pieces, sizeof *states);
  uint64_t planned = 0, p;
  int faulted = 0;
  for (p = 0; p < pieces; ++p) {
    uint64_t begin = size * p / pieces, end = size * (p + 1) / pieces;
    nlp_summarize(data + begin, end - begin, begin, &options, &summaries[p], NULL);
  }
  nlp_combine((const nlp_summary* const*)summaries, pieces, states, NULL);
  for (p = 0; p < pieces && !faulted; ++p) {
    uint64_t begin = size * p / pieces, end = size * (p + 1) / pieces;
    nlp_index* index = NULL;
    int32_t s = nlp_records_in_range(data + begin, size - begin, begin, end, 1, states[p], &options, &index, NULL);
    planned += nlp_index_count(index);
    faulted = s == NLP_MALFORMED; /* later pieces lie past the first fault */
    nlp_index_free(index);
  }
  for (p = 0; p < pieces; ++p) {
    nlp_summary_free(summaries[p]);
    nlp_state_free(states[p]);
  }
  free(summaries);
  free(states);

  printf("%llu records\n", (unsigned long long)count);
  if (planned != count) {
    printf("planned count differs: %llu\n", (unsigned long long)planned);
    return 1;
  }
  return status == NLP_OK ? 0 : 1;
}
