/* The baseline of the memory per entry in bench/list_memory.sh: the same
 * list file read into a plain open-addressing hash map of its own (address
 * as a 64-bit key, the tag copied beside it), no lorv code. Prints
 * "entries=N bytes_per_entry=X": the resident memory the map added, per
 * entry, the file's buffer excluded (it is read before the first figure).
 *
 * Usage: plain_map_memory FILE  (lines "ADDRESS [TAG]", ADDRESS of six
 * hexadecimal pairs separated by colons; other lines are skipped). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct slot {
  uint64_t key; /* address bytes, plus 1 << 48: 0 is a free slot */
  char *tag;    /* NULL without one */
};

static long resident_bytes(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f == NULL) return 0;
  if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  fclose(f);
  return (long)resident * sysconf(_SC_PAGESIZE);
}

static int parse(const char *line, uint64_t *key, const char **tag) {
  unsigned b[6];
  int used = 0;
  if (sscanf(line, "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &used) != 6) return 0;
  *key = 1ULL << 48;
  for (int i = 0; i < 6; ++i) *key |= (uint64_t)b[i] << (8 * i);
  line += used;
  while (*line == ' ' || *line == '\t') ++line;
  *tag = *line != '\0' && *line != '\n' ? line : NULL;
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: plain_map_memory FILE\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (in == NULL) {
    perror(argv[1]);
    return 2;
  }
  /* The whole file first, so that its buffer is in the first figure. */
  fseek(in, 0, SEEK_END);
  long bytes = ftell(in);
  rewind(in);
  char *text = malloc((size_t)bytes + 1);
  if (text == NULL || fread(text, 1, (size_t)bytes, in) != (size_t)bytes) return 2;
  text[bytes] = '\0';
  fclose(in);
  size_t lines = 1;
  for (long i = 0; i < bytes; ++i) lines += text[i] == '\n';
  size_t cap = 16;
  while (cap < 2 * lines) cap *= 2;

  const long before = resident_bytes();
  struct slot *slots = calloc(cap, sizeof *slots);
  if (slots == NULL) return 2;
  size_t entries = 0;
  for (char *line = text; line != NULL && *line != '\0';) {
    char *end = strchr(line, '\n');
    if (end != NULL) *end = '\0';
    uint64_t key;
    const char *tag;
    if (parse(line, &key, &tag)) {
      size_t i = (size_t)((key * 0x9E3779B97F4A7C15ULL) >> 20) & (cap - 1);
      while (slots[i].key != 0 && slots[i].key != key) i = (i + 1) & (cap - 1);
      if (slots[i].key == 0) ++entries;
      slots[i].key = key;
      free(slots[i].tag);
      slots[i].tag = tag != NULL ? strdup(tag) : NULL;
    }
    line = end != NULL ? end + 1 : NULL;
  }
  const long after = resident_bytes();
  printf("entries=%zu bytes_per_entry=%.1f\n", entries, entries > 0 ? (double)(after - before) / (double)entries : 0.0);
  return 0;
}
