// No secret in anything busbridge or busfleet says about their command
// line: every abbreviation of every option that bears one, given the secret
// joined by '=' or as the next word, or a file that holds it; the names a
// password is mistyped as; and, for busbridge, a configuration file that is
// really the password file, or holds the password on a line of its own.
#include "bus.h"

#include <fstream>

namespace {

const char secret[] = "hunter2-Secret";

// Every abbreviation getopt_long could take for --name: "--p" to "--password".
std::vector<std::string> abbreviations(const std::string &name) {
    std::vector<std::string> out;
    for (size_t n = 1; n <= name.size(); n++)
        out.push_back("--" + name.substr(0, n));
    return out;
}

} // namespace

class secret_test : public bus_test {
  protected:
    // Runs program with args, and checks that it ends by itself and that
    // neither of its outputs holds the secret.
    void check(const std::string &program_name, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {program(program_name), "--unix", dir + "/no-broker.sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string typed;
        for (const std::string &a : args)
            typed += " " + a;
        run_result r = run(argv, env(), 5000);
        EXPECT_FALSE(r.timed_out) << program_name << typed << " ran on: " << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << program_name << typed << ": " << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << program_name << typed << ": " << r.err;
    }
};

TEST_F(secret_test, NoFormOfASecretBearingOptionSaysTheSecret) {
    std::string password_file = dir + "/password";
    std::ofstream(password_file) << secret << "\n";
    struct {
        const char *program;
        std::vector<std::string> options; // those that bear a secret
    } programs[] = {
        {"busbridge", {"password", "password-file", "config"}},
        // Its request options, so that a run that takes the secret's option
        // goes on to the broker (none here) and ends.
        {"busfleet", {"password", "password-file"}},
    };
    for (const auto &p : programs) {
        std::vector<std::string> request;
        if (std::string(p.program) == "busfleet") request = {"-t", "81", "-c", "24008"};
        auto with_request = [&](std::vector<std::string> args) {
            args.insert(args.end(), request.begin(), request.end());
            return args;
        };
        for (const std::string &name : p.options) {
            for (const std::string &a : abbreviations(name)) {
                // The password file given to --config, as the configuration.
                check(p.program, with_request({a + "=" + password_file}));
                check(p.program, with_request({a, password_file}));
                if (name == "config") continue; // its path is said: no secret goes there
                check(p.program, with_request({a + "=" + secret}));
                check(p.program, with_request({a, secret}));
            }
        }
        // What a password option is mistyped as, here or in other programs.
        for (const char *mistyped :
             {"--passwd", "--pw", "--pwd", "--pass-word", "--secret", "--password-fil3"}) {
            check(p.program, with_request({std::string(mistyped) + "=" + secret}));
            check(p.program, with_request({mistyped, secret}));
        }
        for (const char *letter : {"-P", "-p", "-w", "-k"}) {
            check(p.program, with_request({letter, secret}));
            check(p.program, with_request({letter + std::string(secret)}));
        }
        // After an option that takes no value, the secret is a word too many.
        check(p.program, with_request({"--json", secret}));
        check(p.program, with_request({"--monitor", secret}));
    }
    // A configuration file with the password in it, one way or another.
    std::string conf = dir + "/busbridge.conf";
    for (std::string line : {std::string(secret), "password " + std::string(secret),
                             "passwd " + std::string(secret), "--password=" + std::string(secret),
                             "pass " + std::string(secret), "user cam17 " + std::string(secret),
                             "password-file " + std::string(secret), "-" + std::string(secret)}) {
        std::ofstream(conf) << "device cam-17\n" << line << "\n";
        check("busbridge", {"--config", conf});
    }
}
