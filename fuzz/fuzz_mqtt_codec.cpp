// The MQTT 5 codec of busbridge and busfleet, with any bytes, read as a
// broker's and as a client's.
//
// What it takes must survive being written again: decode(encode(p)) is p,
// field for field (mqtt_packet_text), so nothing it accepts is something it
// would misread. What it refuses is refused with a named reason, and the
// packet it took stops being taken when cut short by a byte or given one
// more: a length is never trusted past the bytes there are.
#include "mqtt_codec.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

[[noreturn]] void finding(const char *what, const std::string &text) {
    fprintf(stderr, "fuzz_mqtt_codec: %s: %s\n", what, text.c_str());
    abort();
}

void round_trip(const uint8_t *data, size_t size, mqtt_side from) {
    mqtt_packet p;
    mqtt_decode_result rc = mqtt_decode(data, size, from, &p);
    if (!strcmp(mqtt_decode_text(rc), "unknown error")) finding("an unnamed result", "");
    if (rc == MQTT_DECODE_MORE) finding("a whole packet taken for a part", "");
    if (rc != MQTT_DECODE_OK) return;
    std::string text = mqtt_packet_text(p);
    size_t framed = 0;
    if (mqtt_frame(data, size, 0, &framed) != MQTT_DECODE_OK || framed != size)
        finding("framed otherwise than decoded", text);
    mqtt_packet shorter;
    if (mqtt_decode(data, size - 1, from, &shorter) == MQTT_DECODE_OK)
        finding("taken without its last byte", text);
    std::string longer((const char *)data, size);
    longer.push_back(0);
    if (mqtt_decode((const uint8_t *)longer.data(), longer.size(), from, &shorter) ==
        MQTT_DECODE_OK)
        finding("taken with a byte more", text);
    std::string again;
    mqtt_encode_result wrc = mqtt_encode(p, 0, &again);
    if (wrc != MQTT_ENCODE_OK) finding(mqtt_encode_text(wrc), text);
    mqtt_packet back;
    rc = mqtt_decode((const uint8_t *)again.data(), again.size(), from, &back);
    if (rc != MQTT_DECODE_OK) finding(mqtt_decode_text(rc), text);
    if (mqtt_packet_text(back) != text)
        finding("read back otherwise", text + " / " + mqtt_packet_text(back));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    round_trip(data, size, MQTT_FROM_SERVER);
    round_trip(data, size, MQTT_FROM_CLIENT);
    return 0;
}
