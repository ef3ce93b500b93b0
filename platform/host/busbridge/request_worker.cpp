// Requests wait here for the one thread that carries them out, in the order
// they came. libmosquitto's thread only queues them: a send waiting for its
// acknowledgement must not hold up that thread, which keeps the connection
// alive and takes the broker's acknowledgements of the lines published
// meanwhile. At most REQUESTS_MAX wait; one more is refused at once, as are
// those still waiting when the bridge stops.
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

static void answer(const waiting_request &r, const char *json) {
    if (!r.response.empty())
        broker_answer(r.response.c_str(), r.corr.data(), (int)r.corr.size(), json);
}

static std::mutex lock;
static std::condition_variable wake;
static std::deque<waiting_request> waiting;
static bool stopping;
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
        bool now = !stopping;
        hold.unlock();
        if (now)
            carry_out(r);
        else
            refuse(r, "the bridge is stopping");
        hold.lock();
    }
}

void request_take(const void *text, int len, const char *response, const void *corr, int corr_len) {
    waiting_request r = {std::string((const char *)text, (size_t)len), response ? response : "",
                         std::string((const char *)corr, corr ? (size_t)corr_len : 0)};
    std::unique_lock<std::mutex> hold(lock);
    if (waiting.size() < REQUESTS_MAX && !stopping) {
        waiting.push_back(std::move(r));
        wake.notify_one();
        return;
    }
    hold.unlock();
    refuse(r,
           stopping ? "the bridge is stopping" : "too many requests are waiting: try again later");
}

void requests_start(void) {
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
