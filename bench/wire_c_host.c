/* The floor for the start-up rows: a native-messaging host in plain C that reads frames and
   answers each with one fixed frame, with nothing to set up. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int readFull(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(0, p + got, n - got);
    if (r <= 0) {
      return 0;
    }
    got += (size_t)r;
  }
  return 1;
}

int main(void) {
  static const char answer[] = "{\"v\":2,\"id\":\"h\",\"type\":\"result\",\"result\":{}}";
  unsigned char hdr[4];
  char frame[4 + sizeof answer - 1];
  uint32_t n = sizeof answer - 1;
  frame[0] = (char)(n & 0xFF);
  frame[1] = (char)(n >> 8 & 0xFF);
  frame[2] = (char)(n >> 16 & 0xFF);
  frame[3] = (char)(n >> 24 & 0xFF);
  for (size_t i = 0; i < n; i++) {
    frame[4 + i] = answer[i];
  }
  while (readFull((char*)hdr, 4)) {
    uint32_t len = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | (uint32_t)hdr[3] << 24;
    char* p = malloc(len ? len : 1);
    if (p == NULL || !readFull(p, len)) {
      return 1;
    }
    free(p);
    if (write(1, frame, sizeof frame) != (ssize_t)sizeof frame) {
      return 1;
    }
  }
  return 0;
}
