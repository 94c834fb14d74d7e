/* The plain baseline of the cluster benchmark: a round trip of `size` bytes
 * over loopback TCP between two processes, each end written in C with
 * blocking sockets and TCP_NODELAY. Prints the median and the 99th
 * percentile of `count` round trips, in nanoseconds. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int exact(int fd, char *buffer, size_t size, int writing) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = writing ? write(fd, buffer + done, size - done) : read(fd, buffer + done, size - done);
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

static int compare(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tcp_pingpong COUNT SIZE\n");
    return 2;
  }
  const int count = atoi(argv[1]);
  const size_t size = (size_t)atoi(argv[2]);
  const int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr *)&address, sizeof address) || listen(listener, 1) ||
      getsockname(listener, (struct sockaddr *)&address, &length)) {
    perror("listen");
    return 1;
  }
  char *buffer = calloc(1, size);
  pid_t server = fork();
  if (server == 0) {
    int peer = accept(listener, NULL, NULL);
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (exact(peer, buffer, size, 0) == 0 && exact(peer, buffer, size, 1) == 0) {
    }
    return 0;
  }
  close(listener);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&address, sizeof address)) {
    perror("connect");
    return 1;
  }
  long long *times = calloc((size_t)count, sizeof *times);
  for (int i = -count / 10; i < count; ++i) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (exact(fd, buffer, size, 1) || exact(fd, buffer, size, 0)) return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (i >= 0) times[i] = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  }
  close(fd);
  waitpid(server, NULL, 0);
  qsort(times, (size_t)count, sizeof *times, compare);
  printf("%lld %lld\n", times[count / 2], times[(count * 99) / 100]);
  return 0;
}
