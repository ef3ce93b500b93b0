/*
 * Gives each test a bus of its own: SetUp makes a temporary directory and starts busrouter on a
 * socket inside it. Every helper passes env(), so its program joins that socket unless it names
 * another. Children started through spawn() and the router are stopped and freed by TearDown,
 * which then deletes the directory.
 */
#include "bus.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

void bus_test::SetUp() {
    char tmpl[] = "/tmp/bustest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
    dir = tmpl;
    sock = dir + "/bus.sock";
    router = start({program("busrouter")}, env());
    ASSERT_TRUE(wait_err(router, "listening on")) << "busrouter did not start: " << router->err;
}

child *bus_test::spawn_testmod(const std::vector<std::string> &args,
                               const std::vector<std::string> &extra_env) {
    std::vector<std::string> argv = {program("testmod")};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, extra_env);
}

child *bus_test::sink(int id, long count, long every, long pause_ms) {
    std::vector<std::string> args = {std::to_string(id), "sink", std::to_string(count)};
    // every and pause_ms are passed only when every is nonzero, so sink(3, 100, 10, 50) runs
    // testmod 3 sink 100 10 50 while sink(3, 100) runs testmod 3 sink 100.
    if (every) args.insert(args.end(), {std::to_string(every), std::to_string(pause_ms)});
    child *c = spawn_testmod(args);
    // Stdout must be exactly this one line within 20 s; otherwise a failure is recorded without
    // ending the test, and null is returned.
    if (!wait_lines(c, 1, 20000) || c->out != "sink ready\n") {
        ADD_FAILURE() << "the sink did not join: " << c->out << c->err;
        return nullptr;
    }
    return c;
}

void bus_test::restart_router(const std::vector<std::string> &prefix,
                              const std::vector<std::string> &extra_env,
                              const std::vector<std::string> &args) {
    // The old router is stopped and freed before the new one is started on the same socket.
    if (router) {
        stop(router);
        delete router;
    }
    // Only busrouter goes behind the emulator. The prefix {"prlimit", "--nofile=32:32"} gives
    // prlimit and its flag, then any emulator words, then the busrouter path and args.
    std::vector<std::string> argv = prefix, prog = with_emulator({program("busrouter")});
    argv.insert(argv.end(), prog.begin(), prog.end());
    argv.insert(argv.end(), args.begin(), args.end());
    router = start_native(argv, env(extra_env));
    ASSERT_TRUE(wait_err(router, "listening on")) << "busrouter did not start: " << router->err;
}

void bus_test::TearDown() {
    for (child *c : children) {
        stop(c);
        delete c;
    }
    if (router) {
        stop(router);
        delete router;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    // An empty dir means mkdtemp never succeeded, so nothing is removed.
    if (!dir.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

std::vector<std::string> bus_test::env(const std::vector<std::string> &extra) const {
    std::vector<std::string> e;
    bool other_bus = false;
    for (const std::string &x : extra)
        other_bus = other_bus || x.compare(0, 13, "ZQBUS_SOCKET=") == 0;
    if (!other_bus) e.push_back("ZQBUS_SOCKET=" + sock);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

child *bus_test::start_router(const std::string &socket) {
    child *c = spawn({program("busrouter")}, {"ZQBUS_SOCKET=" + socket});
    if (!wait_err(c, "listening on")) {
        ADD_FAILURE() << "busrouter did not start on " << socket << ": " << c->err;
        return nullptr;
    }
    return c;
}

child *bus_test::spawn(const std::vector<std::string> &argv,
                       const std::vector<std::string> &extra_env, const child_io &io) {
    child *c = start(argv, env(extra_env), io);
    // TearDown stops and deletes every child kept here, so callers must not delete it themselves.
    children.push_back(c);
    return c;
}

child *bus_test::listen(const std::vector<std::string> &args,
                        const std::vector<std::string> &extra_env) {
    std::vector<std::string> argv = {program("buslisten")};
    argv.insert(argv.end(), args.begin(), args.end());
    child *c = spawn(argv, extra_env);
    wait_err(c, "\n"); // its first line says whether it joined
    // Either phrase must open stderr. The wait's result is ignored, because a timeout leaves
    // stderr failing this same check.
    if (c->err.find("buslisten: joined") != 0 && c->err.find("buslisten: watching") != 0) {
        ADD_FAILURE() << "buslisten did not join: " << c->err;
        return nullptr;
    }
    return c;
}

run_result bus_test::probe(const std::vector<std::string> &args,
                           const std::vector<std::string> &extra_env, const child_io &io) {
    std::vector<std::string> argv = {program("busprobe")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env(extra_env), 10000, io);
}

std::string json_field(const std::string &line, const std::string &key) {
    // For {"id":7,"name":"a\"b"}, id gives 7 and name gives a"b, since a backslash makes the next
    // character literal. A number runs to the next comma or closing brace, or to the line's end.
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return "<missing>";
    at += k.size();
    if (line[at] == '"') {
        std::string v;
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) i++;
            v += line[i];
        }
        return v;
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

std::string without_field(const std::string &line, const std::string &key) {
    // The pattern's leading comma skips a key that opens the object. For {"a":1,"t":5,"b":2} and
    // key t, the text from the comma before t up to the comma before b goes, leaving
    // {"a":1,"b":2}.
    std::string k = ",\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return line;
    size_t end = line.find_first_of(",}", at + k.size());
    return line.substr(0, at) + line.substr(end);
}
