// dbus's roles, through libdbus on a private dbus-daemon. One consumer is
// sent method calls that expect no reply, addressed to the name it owns;
// many consumers get signals through their match rule. A round trip is a
// method call answered by an empty method return.
#include "scale_roles.h"

#include <dbus/dbus.h>
#include <stdio.h>

namespace {

const char *const IFACE = "org.busprobe.Bench";
const char *const PATH = "/org/busprobe/Bench";
const char *const SINK = "org.busprobe.Sink";
const char *const ECHO = "org.busprobe.Echo";
const char *const MATCH = "type='signal',interface='org.busprobe.Bench',member='Data'";

// Each role sets this first, because on_message, serve and data_message read it; the filter is
// registered with no user data to carry it.
role_args args;

[[noreturn]] void fail(DBusError *err, const char *what) {
    role_failed("dbus", dbus_error_is_set(err) ? err->message : what);
}

// Each role opens its own private connection to the run's daemon at unix:path=args.address and
// registers with it; any error ends the role.
DBusConnection *open_bus() {
    DBusError err;
    dbus_error_init(&err);
    char address[sizeof "unix:path=" + 256];
    snprintf(address, sizeof address, "unix:path=%s", args.address);
    DBusConnection *c = dbus_connection_open_private(address, &err);
    if (!c) fail(&err, "cannot connect");
    if (!dbus_bus_register(c, &err)) fail(&err, "cannot say hello");
    // With this off, a lost daemon shows up in serve as read_write returning false, which is
    // reported through role_failed.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

void own_name(DBusConnection *c, const char *name) {
    DBusError err;
    dbus_error_init(&err);
    // DO_NOT_QUEUE makes a name that is already taken fail at once rather than wait in line; any
    // reply but primary owner ends the role.
    if (dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        fail(&err, "cannot own its name");
}

// Gives the element count of the first argument when it is an array, else -1; only the length is
// used, and the bytes are never read.
long payload_len(DBusMessage *m) {
    DBusMessageIter it, bytes;
    if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return -1;
    dbus_message_iter_recurse(&it, &bytes);
    const char *data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    return n;
}

void append_payload(DBusMessage *m, const std::vector<char> &data) {
    const char *p = data.data();
    dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, (int)data.size(),
                             DBUS_TYPE_INVALID);
}

// Installed as a filter, so it sees every incoming message: Data is counted whether it came as a
// signal or as a no-reply call, and Echo gets an empty method return.
DBusHandlerResult on_message(DBusConnection *c, DBusMessage *m, void *) {
    if (dbus_message_has_interface(m, IFACE) && dbus_message_has_member(m, "Data")) {
        count_message(args, payload_len(m));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, IFACE, "Echo")) {
        DBusMessage *reply = dbus_message_new_method_return(m);
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Anything else is left to libdbus's other handlers.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Marks the slot ready, then reads and dispatches until ended.
[[noreturn]] void serve(DBusConnection *c) {
    dbus_connection_add_filter(c, on_message, nullptr, nullptr);
    // Set only once the filter is in place, so every message sent after the orchestrator sees
    // ready reaches the counter.
    args.b->slot[args.slot].ready = 1;
    for (;;) {
        // Blocks with no timeout until the socket can be read or written; false means the
        // connection is gone.
        if (!dbus_connection_read_write(c, -1)) role_failed("dbus", "disconnected");
        // Dispatches every complete message already read before blocking again.
        while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
        }
    }
}

void consume(const role_args &a) {
    args = a;
    DBusConnection *c = open_bus();
    if (a.fanout) {
        DBusError err;
        dbus_error_init(&err);
        dbus_bus_add_match(c, MATCH, &err); // with an error to fill, it waits for the daemon
        if (dbus_error_is_set(&err)) fail(&err, "cannot add its match rule");
    } else {
        own_name(c, SINK);
    }
    serve(c);
}

DBusMessage *data_message(const std::vector<char> &data) {
    DBusMessage *m;
    if (args.fanout) {
        m = dbus_message_new_signal(PATH, IFACE, "Data");
    } else {
        m = dbus_message_new_method_call(SINK, PATH, IFACE, "Data");
        // Marks the call as wanting no reply, so neither the daemon nor the sink keeps a pending
        // reply for it.
        dbus_message_set_no_reply(m, TRUE);
    }
    append_payload(m, data);
    return m;
}

// Flushing after each message keeps the producer at the pace the daemon
// reads it, as a blocking write would.
void produce(const role_args &a) {
    args = a;
    DBusConnection *c = open_bus();
    std::vector<char> data = bench_payload(a.size);
    run_attempts(a, false, [&] {
        DBusMessage *m = data_message(data);
        int r = dbus_connection_send(c, m, nullptr) ? 0 : -1;
        dbus_message_unref(m);
        dbus_connection_flush(c);
        return r;
    });
}

void respond(const role_args &a) {
    args = a;
    DBusConnection *c = open_bus();
    own_name(c, ECHO);
    serve(c);
}

void request(const role_args &a) {
    args = a;
    DBusConnection *c = open_bus();
    std::vector<char> data = bench_payload(a.size);
    run_attempts(a, true, [&] {
        DBusMessage *m = dbus_message_new_method_call(ECHO, PATH, IFACE, "Echo");
        append_payload(m, data);
        DBusError err;
        dbus_error_init(&err);
        // Waits up to 5000 ms for the Echo reply; a timeout or error gives null, and the attempt
        // returns -1 once the error is freed.
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, m, 5000, &err);
        dbus_message_unref(m);
        if (!reply) {
            dbus_error_free(&err);
            return -1;
        }
        dbus_message_unref(reply);
        return 0;
    });
}

void hold(const role_args &a) {
    args = a;
    // open_bus is handed over as the way to open each idle connection, so each one also registers
    // with the daemon.
    hold_connections(a, open_bus);
}

} // namespace

// Unlike the floor's table, this one fills the hold entry.
const bus_roles dbus_roles = {"dbus-daemon", consume, produce, respond, request, hold, false};
