// The floor bench/bridge_rate.sh measures the bridge against: one plain
// libmosquitto client, one thread, publishing COUNT lines of SIZE bytes at
// QoS 1 with up to 64 unacknowledged (the bridge's window), to the broker's
// Unix socket, then waiting for every acknowledgement. Prints
// "floor CPU_US", the process's CPU time (user and system) in microseconds.
// Usage: bridge_floor SOCKET COUNT SIZE
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>

enum { IN_FLIGHT_MAX = 64, LOOP_MS = 100 };

static long acked;
static bool connected;

static void on_connect(mosquitto *, void *, int rc, int, const mosquitto_property *) {
    connected = rc == 0;
}

static void on_publish(mosquitto *, void *, int, int, const mosquitto_property *) {
    acked++;
}

static long cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (long)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bridge_floor SOCKET COUNT SIZE\n");
        return 1;
    }
    long count = atol(argv[2]);
    std::string line((size_t)atol(argv[3]), 'x');
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new("zqbus-floor", true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m, on_connect);
    mosquitto_publish_v5_callback_set(m, on_publish);
    // A Unix socket: the path as the host, no port.
    if (mosquitto_connect(m, argv[1], 0, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "bridge_floor: cannot connect to %s\n", argv[1]);
        return 2;
    }
    while (!connected)
        if (mosquitto_loop(m, LOOP_MS, 1) != MOSQ_ERR_SUCCESS) return 2;
    long sent = 0;
    while (acked < count) {
        while (sent < count && sent - acked < IN_FLIGHT_MAX) {
            if (mosquitto_publish_v5(m, nullptr, "zqbus/bench/traffic/LOAD/66/24008",
                                     (int)line.size(), line.data(), 1, false,
                                     nullptr) != MOSQ_ERR_SUCCESS)
                return 2;
            sent++;
        }
        if (mosquitto_loop(m, LOOP_MS, 1) != MOSQ_ERR_SUCCESS) return 2;
    }
    printf("floor %ld\n", cpu_us());
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
