// placeholder: replaced by the real module
#include "support/digest.h"
namespace quodlet {
int sign_packet(uint32_t, uint8_t *, int) { return 0; }
int verify_packet(uint32_t, const uint8_t *, int, int) { return 0; }
}
