// placeholder: replaced by the real module
#include "support/recvbuf.h"
namespace quodlet {
void init_recvbufs(int) {}
unsigned long free_recvbuf_count() { return 0; }
recvbuf *get_free_recvbuf() { return nullptr; }
void add_full_recvbuf(recvbuf *) {}
recvbuf *getrecvbufs() { return nullptr; }
void free_recvbuf(recvbuf *) {}
unsigned long total_recvbuf_count() { return 0; }
unsigned long recvbuf_enlargements() { return 0; }
}
