/* The anchors the terminal's figures are read against, in plain C with nothing of ours:
 *
 *   anchors pingpong COUNT     round trips per second of a 16-byte datagram between two
 *                              processes over loopback (the best any request/answer protocol
 *                              over UDP can do on this machine)
 *   anchors syncwrite DIR COUNT  single synced 96-byte writes per second into a file in DIR
 *                              (pwrite of one record then fdatasync, as a durable append does)
 *
 * Each prints one line "<name> <rate>" for bench/run.sh to read.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int BoundSocket(struct sockaddr_in* addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (bind(fd, (struct sockaddr*)addr, len) != 0 ||
        getsockname(fd, (struct sockaddr*)addr, &len) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

static int PingPong(long count) {
    struct sockaddr_in server, client;
    int sfd = BoundSocket(&server);
    int cfd = BoundSocket(&client);
    if (sfd < 0 || cfd < 0) {
        perror("socket");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    char buf[64];
    if (child == 0) {
        /* The echo side: answers every datagram to its sender until the client says stop. */
        close(cfd);
        for (;;) {
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(sfd, buf, sizeof buf, 0, (struct sockaddr*)&from, &len);
            if (n <= 0 || buf[0] == 'Q') _exit(0);
            sendto(sfd, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
        }
    }
    close(sfd);
    if (connect(cfd, (struct sockaddr*)&server, sizeof server) != 0) {
        perror("connect");
        return 1;
    }
    memset(buf, 'P', 16);
    long done = 0;
    double start = Now();
    for (; done < count; ++done) {
        if (send(cfd, buf, 16, 0) != 16 || recv(cfd, buf, sizeof buf, 0) != 16) break;
    }
    double seconds = Now() - start;
    buf[0] = 'Q';
    send(cfd, buf, 1, 0);
    waitpid(child, NULL, 0);
    if (done != count) {
        fprintf(stderr, "pingpong: %ld of %ld round trips\n", done, count);
        return 1;
    }
    printf("pingpong %.0f\n", (double)done / seconds);
    return 0;
}

static int SyncWrite(const char* dir, long count) {
    char path[4096];
    snprintf(path, sizeof path, "%s/anchors-syncwrite.%d", dir, (int)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    char record[96];
    memset(record, 'x', sizeof record);
    double start = Now();
    long done = 0;
    for (; done < count; ++done) {
        if (pwrite(fd, record, sizeof record, (off_t)(done % 10000) * 96) != 96) break;
        if (fdatasync(fd) != 0) break;
    }
    double seconds = Now() - start;
    close(fd);
    unlink(path);
    if (done != count) {
        perror("syncwrite");
        return 1;
    }
    printf("syncwrite %.0f\n", (double)done / seconds);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "pingpong") == 0) return PingPong(atol(argv[2]));
    if (argc == 4 && strcmp(argv[1], "syncwrite") == 0) return SyncWrite(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: anchors pingpong COUNT | anchors syncwrite DIR COUNT\n");
    return 2;
}
