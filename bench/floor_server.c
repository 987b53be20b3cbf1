/* The floor for the HTTP benchmarks: the least a server of the same design
 * can do. One thread per connection, one request read until the blank line,
 * a fixed JSON reply with "Connection: close", then shutdown and a short
 * drain, as the real server does. No checks, no limits, no application.
 *
 *   floor_server PORT
 */
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
    "{\"app\":\"Brindlex\",\"ok\":true}";

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  char buf[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (n <= 0) break;
    have += (size_t)n;
    buf[have] = 0;
    if (strstr(buf, "\r\n\r\n") || have >= sizeof buf - 1) break;
  }
  send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  struct timeval tv = {0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor_server PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, SOMAXCONN) != 0) {
    perror("floor_server");
    return 1;
  }
  for (;;) {
    int fd = accept(lfd, NULL, NULL);
    if (fd < 0) continue;
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void*)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(t);
  }
}
