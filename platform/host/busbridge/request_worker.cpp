// Requests wait here for the one thread that carries them out, in the order
// they came. The loop's thread only queues them: a send waiting for its
// acknowledgement (or a post for its verdict, zq_bus_settle) must not hold
// up that thread, which serves the broker's socket, keeps the connection
// alive, and carries the bus's lines to the broker meanwhile. Answers go
// back to the loop through broker_answer. At most REQUESTS_MAX wait, holding at most bytes_max
// bytes between them (one always may: the broker sends none larger than the bridge's Maximum Packet
// Size); one more is refused at once, as are those still waiting when the bridge stops.
#include "bridge.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdio.h>
#include <string>
#include <thread>

enum { REQUESTS_MAX = 64 };

struct waiting_request {
    std::string text, response, corr; // response "": carried out, not answered
};

static size_t size_of(const waiting_request &r) {
    return r.text.size() + r.response.size() + r.corr.size();
}

static void answer(const waiting_request &r, const char *json) {
    if (!r.response.empty())
        broker_answer(r.response.c_str(), r.corr.data(), (int)r.corr.size(), json);
}

static std::mutex lock;
static std::condition_variable wake;
static std::deque<waiting_request> waiting;
static bool stopping;
static size_t waiting_bytes, bytes_max;
static std::thread worker;

static void carry_out(const waiting_request &r) {
    static char json[2 * 16384 + 1024];
    request_handle(r.text.data(), r.text.size(), json, sizeof json);
    answer(r, json);
}

static void refuse(const waiting_request &r, const char *reason) {
    char json[256];
    request_refuse(json, sizeof json, 1, reason);
    answer(r, json);
}

static void work(void) {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return; // stopping, and nothing left to answer
        waiting_request r = std::move(waiting.front());
        waiting.pop_front();
        waiting_bytes -= size_of(r);
        bool now = !stopping;
        hold.unlock();
        if (now)
            carry_out(r);
        else
            refuse(r, "the bridge is stopping");
        hold.lock();
    }
}

// Whether a request of size bytes may wait (the lock held).
static bool room_for(size_t size) {
    return waiting.size() < REQUESTS_MAX && (waiting.empty() || waiting_bytes + size <= bytes_max);
}

// The text is copied only once it has room: a refused request costs nothing
// beyond what the session's input holds of it.
void request_take(const void *text, int len, const char *response, const void *corr, int corr_len) {
    std::string topic = response ? response : "";
    std::string data((const char *)corr, corr ? (size_t)corr_len : 0);
    size_t size = (size_t)len + topic.size() + data.size();
    std::unique_lock<std::mutex> hold(lock);
    if (room_for(size) && !stopping) {
        waiting_bytes += size;
        waiting.push_back({std::string((const char *)text, (size_t)len), topic, data});
        wake.notify_one();
        return;
    }
    bool leaving = stopping;
    hold.unlock();
    refuse({"", topic, data},
           leaving ? "the bridge is stopping" : "too many requests are waiting: try again later");
}

void requests_start(size_t bytes) {
    bytes_max = bytes;
    worker = std::thread(work);
}

void requests_stop(void) {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        wake.notify_one();
    }
    if (worker.joinable()) worker.join();
}
