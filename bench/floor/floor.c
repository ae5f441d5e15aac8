// The floor of the reporting job: what a minimal program doing the same work costs.
//
// Every interval it reads the /proc files the agent's Linux collector reads (kept open, read
// with pread), the root file system's statfs, builds the same report body and posts it with
// the same headers over one kept-alive loopback connection, then sleeps to an absolute time.
// It parses nothing it does not need and allocates nothing after start.
//
//   floor PORT TOKEN [INTERVAL_SECONDS]
//
// Loopback only: the address is always 127.0.0.1.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

enum { kStat, kMeminfo, kNetDev, kUptime, kFiles };
static const char* const kPaths[kFiles] = {"/proc/stat", "/proc/meminfo", "/proc/net/dev",
                                           "/proc/uptime"};
static int fds[kFiles];
static char buf[64 * 1024];
static volatile sig_atomic_t stopping;

static void onStop(int sig) {
  (void)sig;
  stopping = 1;
}

static ssize_t readAll(int i) {
  ssize_t n = pread(fds[i], buf, sizeof buf - 1, 0);
  if (n < 0) return -1;
  buf[n] = 0;
  return n;
}

static unsigned long long field(const char* text, const char* name) {
  const char* p = strstr(text, name);
  return p ? strtoull(p + strlen(name), NULL, 10) : 0;
}

static int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends one request and reads its whole answer (headers and a Content-Length body).
static int post(int s, const char* req, size_t len) {
  if (send(s, req, len, MSG_NOSIGNAL) != (ssize_t)len) return -1;
  char in[16 * 1024];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(s, in + have, sizeof in - 1 - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    in[have] = 0;
    char* end = strstr(in, "\r\n\r\n");
    if (!end) continue;
    char* cl = strcasestr(in, "content-length:");
    size_t body = cl ? strtoul(cl + 15, NULL, 10) : 0;
    if (have >= (size_t)(end + 4 - in) + body) return 0;
    if (have >= sizeof in - 1) return -1;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor PORT TOKEN [INTERVAL_SECONDS]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  const char* token = argv[2];
  long interval = argc > 3 ? atol(argv[3]) : 10;
  if (port <= 0 || port > 65535 || interval <= 0 || strlen(token) > 256) {
    fprintf(stderr, "floor: bad arguments\n");
    return 2;
  }
  const char* key = getenv("FLOOR_ANON_KEY");
  if (!key) key = "";
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  for (int i = 0; i < kFiles; i++) {
    fds[i] = open(kPaths[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fds[i] < 0) {
      perror(kPaths[i]);
      return 1;
    }
  }

  unsigned long long lastBusy = 0, lastTotal = 0, lastRx = 0, lastTx = 0;
  struct timespec lastAt = {0};
  int s = -1;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  static char body[4096], req[8192];
  while (!stopping) {
    // Processor: the aggregate line.
    double cpu = -1;
    if (readAll(kStat) > 0) {
      unsigned long long v[8] = {0};
      sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
             &v[5], &v[6], &v[7]);
      unsigned long long total = 0;
      for (int i = 0; i < 8; i++) total += v[i];
      unsigned long long busy = total - v[3] - v[4];
      if (lastTotal && total > lastTotal)
        cpu = 100.0 * (double)(busy - lastBusy) / (double)(total - lastTotal);
      lastBusy = busy;
      lastTotal = total;
    }
    unsigned long long memTotal = 0, memAvail = 0;
    if (readAll(kMeminfo) > 0) {
      memTotal = field(buf, "MemTotal:") * 1024;
      memAvail = field(buf, "MemAvailable:") * 1024;
    }
    // Network: every interface but loopback, summed.
    unsigned long long rx = 0, tx = 0;
    if (readAll(kNetDev) > 0) {
      char* line = strchr(buf, '\n');
      line = line ? strchr(line + 1, '\n') : NULL;
      while (line && *++line) {
        char name[64];
        unsigned long long r, t, skip;
        if (sscanf(line, " %63[^:]: %llu %llu %llu %llu %llu %llu %llu %llu %llu", name, &r, &skip,
                   &skip, &skip, &skip, &skip, &skip, &skip, &t) == 10 &&
            strcmp(name, "lo") != 0) {
          rx += r;
          tx += t;
        }
        line = strchr(line, '\n');
      }
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double dt = (double)(now.tv_sec - lastAt.tv_sec) + (double)(now.tv_nsec - lastAt.tv_nsec) / 1e9;
    long long down = -1, up = -1;
    if (lastAt.tv_sec && dt > 0) {
      down = (long long)((double)(rx - lastRx) / dt);
      up = (long long)((double)(tx - lastTx) / dt);
    }
    lastRx = rx;
    lastTx = tx;
    lastAt = now;
    struct statfs fs;
    unsigned long long diskTotal = 0, diskUsed = 0;
    if (statfs("/", &fs) == 0) {
      diskTotal = (unsigned long long)fs.f_blocks * fs.f_frsize;
      diskUsed = diskTotal - (unsigned long long)fs.f_bavail * fs.f_frsize;
    }
    unsigned long long uptime = 0;
    if (readAll(kUptime) > 0) uptime = strtoull(buf, NULL, 10);

    int n = snprintf(body, sizeof body, "{\"p_sample\":{");
    if (cpu >= 0) n += snprintf(body + n, sizeof body - n, "\"cpu\":%.1f,", cpu);
    n += snprintf(body + n, sizeof body - n, "\"mem_used\":%llu,\"mem_total\":%llu,",
                  memTotal - memAvail, memTotal);
    if (down >= 0)
      n += snprintf(body + n, sizeof body - n, "\"net_down\":%lld,\"net_up\":%lld,", down, up);
    n += snprintf(body + n, sizeof body - n,
                  "\"disks\":[{\"name\":\"root\",\"used\":%llu,\"total\":%llu}],\"uptime\":%llu},"
                  "\"p_token\":\"%s\"}",
                  diskUsed, diskTotal, uptime, token);
    int m = snprintf(req, sizeof req,
                     "POST /rest/v1/rpc/machine_report HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                     "User-Agent: OrvelAgent\r\napikey: %s\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nAccept: application/json\r\n"
                     "Content-Length: %d\r\n\r\n%s",
                     port, key, key, n, body);
    for (int attempt = 0; attempt < 2; attempt++) {
      if (s < 0) s = connectTo(port);
      if (s >= 0 && post(s, req, (size_t)m) == 0) break;
      if (s >= 0) close(s);
      s = -1;  // the server closed a kept connection: one fresh try
    }

    next.tv_sec += interval;
    while (!stopping && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
  }
  if (s >= 0) close(s);
  return 0;
}
