// The boot test's name server that has gone silent: it reads every question
// sent to 127.0.0.53 port 53 and never answers, so the C library's resolver
// waits its whole time out for each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

int main(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in where = {0};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &where.sin_addr);
    if (fd < 0 || bind(fd, (struct sockaddr *)&where, sizeof where) != 0) {
        perror("silent-dns: bind 127.0.0.53:53");
        return 1;
    }
    char question[1500];
    for (;;)
        recv(fd, question, sizeof question, 0);
}
