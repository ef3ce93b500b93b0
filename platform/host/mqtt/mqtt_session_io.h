// Inside the session: what mqtt_session.cpp and the packet handling share.
#pragma once

#include "mqtt_session.h"

// Ends the connection as end says, with the reason code and the words of
// mqtt_session_why; the caller's ended callback is the step's to call.
void mqtt_session_finish(mqtt_session *s, mqtt_end end, uint8_t reason, const std::string &why);
// Reads what the socket has and handles each whole packet.
void mqtt_session_read(mqtt_session *s);
