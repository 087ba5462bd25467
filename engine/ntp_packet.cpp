// placeholder: replaced by the real module
#include "engine/ntp_packet.h"
namespace quodlet {
void encode_ntp_header(const ntp_packet &, uint8_t *) {}
int decode_ntp_packet(const uint8_t *, int, ntp_packet *) { return -1; }
void put_u32(uint8_t *, uint32_t) {}
uint32_t get_u32(const uint8_t *) { return 0; }
}
