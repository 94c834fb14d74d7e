/* The plain baseline of the cluster benchmark: round trips of `size` bytes
 * over loopback TCP between two processes, each end written in C with
 * blocking sockets and TCP_NODELAY, the client on the cores CLIENT_CPUS and
 * the echoing server on SERVER_CPUS (comma-separated core numbers).
 *
 *   tcp_pingpong sequential COUNT SIZE CLIENT_CPUS SERVER_CPUS
 *     one round trip at a time: prints the median and the 99th percentile of
 *     COUNT round trips in nanoseconds, and the context switches of both
 *     processes over the whole run;
 *   tcp_pingpong pipelined COUNT SIZE IN_FLIGHT CLIENT_CPUS SERVER_CPUS
 *     IN_FLIGHT messages written, then their answers read, until COUNT have
 *     come back: prints the nanoseconds taken. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

static void pin(const char *list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  char *copy = strdup(list);
  for (char *cpu = strtok(copy, ","); cpu; cpu = strtok(NULL, ",")) CPU_SET(atoi(cpu), &set);
  free(copy);
  if (sched_setaffinity(0, sizeof set, &set)) perror("sched_setaffinity");
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long switches(const struct rusage *usage) { return usage->ru_nvcsw + usage->ru_nivcsw; }

int main(int argc, char **argv) {
  const int pipelined = argc == 7 && strcmp(argv[1], "pipelined") == 0;
  if (!pipelined && !(argc == 6 && strcmp(argv[1], "sequential") == 0)) {
    fprintf(stderr,
            "usage: tcp_pingpong sequential COUNT SIZE CLIENT_CPUS SERVER_CPUS\n"
            "       tcp_pingpong pipelined COUNT SIZE IN_FLIGHT CLIENT_CPUS SERVER_CPUS\n");
    return 2;
  }
  const int count = atoi(argv[2]);
  const size_t size = (size_t)atoi(argv[3]);
  const int in_flight = pipelined ? atoi(argv[4]) : 1;
  const char *client_cpus = argv[argc - 2], *server_cpus = argv[argc - 1];
  const int one = 1;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  if (bind(listener, (struct sockaddr *)&address, sizeof address) || listen(listener, 1) ||
      getsockname(listener, (struct sockaddr *)&address, &length)) {
    perror("listen");
    return 1;
  }
  char *buffer = calloc((size_t)in_flight, size);
  pid_t server = fork();
  if (server == 0) {
    pin(server_cpus);
    int peer = accept(listener, NULL, NULL);
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (exact(peer, buffer, size, 0) == 0 && exact(peer, buffer, size, 1) == 0) {
    }
    return 0;
  }
  pin(client_cpus);
  close(listener);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&address, sizeof address)) {
    perror("connect");
    return 1;
  }
  if (pipelined) {
    const long long start = now_ns();
    for (int done = 0; done < count; done += in_flight) {
      if (exact(fd, buffer, size * (size_t)in_flight, 1)) return 1;
      for (int i = 0; i < in_flight; ++i) {
        if (exact(fd, buffer + size * (size_t)i, size, 0)) return 1;
      }
    }
    printf("%lld\n", now_ns() - start);
    close(fd);
    waitpid(server, NULL, 0);
    return 0;
  }
  long long *times = calloc((size_t)count, sizeof *times);
  for (int i = -count / 10; i < count; ++i) {
    const long long start = now_ns();
    if (exact(fd, buffer, size, 1) || exact(fd, buffer, size, 0)) return 1;
    if (i >= 0) times[i] = now_ns() - start;
  }
  close(fd);
  struct rusage mine, theirs;
  wait4(server, NULL, 0, &theirs);
  getrusage(RUSAGE_SELF, &mine);
  qsort(times, (size_t)count, sizeof *times, compare);
  printf("%lld %lld %lld\n", times[count / 2], times[(count * 99) / 100],
         switches(&mine) + switches(&theirs));
  return 0;
}
