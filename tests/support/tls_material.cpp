/*
 * Runs openssl and a key database tool to make keys, certificates and databases, and keeps openssl
 * peers running in the background. All programs start through spawnWithInput: runCommand waits for
 * the end and collects the output, while OpensslPeer keeps the pid and the write end of a pipe.
 * The TlsMaterial constructor makes the authorities that issue() signs with, and issue() must
 * precede keyDatabase() for the same name, as each step reads files the earlier one left in dir_.
 * A failure sets error_, which is not cleared, so ok() stays false from then on.
 */
#include "support/tls_material.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/ports.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace orvextest {

namespace {

using Clock = std::chrono::steady_clock;

// Forks and execs a program found on PATH, its input from inputFd (or
// /dev/null) and its output and errors into one file.
pid_t spawnWithInput(const std::vector<std::string>& args, int inputFd, const std::string& outputFile) {
    // execvp wants mutable char pointers, so argv points into this copy, which must stay unchanged
    // once the pointers are taken.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Has the kernel kill the child when its parent goes, so an aborted test leaves no peer
        // behind. The getppid check covers a parent that ended before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        int in = inputFd >= 0 ? inputFd : open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        execvp(argv[0], argv.data());
        // Reached when execvp fails; the caller then sees an ordinary exit status of 127.
        _exit(127);
    }
    close(out);
    return pid;
}

// The exit status of a program that ended by exit(), else -1.
int statusOf(const ExitInfo& info) { return info.exited ? info.status : -1; }

// Start and end in the form openssl ca takes, 15 characters each with a space between, so issue()
// cuts them at 0 to 14 and from 16. Empty means the default_days of ca.cnf applies.
std::string validityArgs(TlsMaterial::Validity validity) {
    switch (validity) {
    case TlsMaterial::Expired: return "20200101000000Z 20200102000000Z";
    case TlsMaterial::NotYetValid: return "20990101000000Z 20990102000000Z";
    default: return "";
    }
}

}  // namespace

// The output goes through a file in a folder of its own, read after the program has ended and
// before the folder is removed.
int runCommand(const std::vector<std::string>& args, std::string* output, int timeoutSeconds) {
    std::string dir = makeTempDir();
    if (dir.empty()) return -1;
    std::string file = dir + "/output";
    int status = statusOf(waitProgram(spawnWithInput(args, -1, file), timeoutSeconds));
    if (output) *output = readFile(file);
    removeTree(dir);
    return status;
}

TlsMaterial::TlsMaterial() : dir_(makeTempDir()) {
    if (dir_.empty()) {
        error_ = "no temporary folder";
        return;
    }
    // One configuration serves both authorities, because issue() names the signing certificate and
    // key on the command line. They therefore share the index and the serial counter.
    // unique_subject = no lets a test issue several certificates for the same subject.
    writeFile(dir_ + "/ca.cnf", "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + dir_ +
                                    "/index.txt\nnew_certs_dir = " + dir_ + "\nserial = " + dir_ +
                                    "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                    "copy_extensions = none\ndefault_days = 2\npreserve = yes\n[ any "
                                    "]\norganizationName = optional\ncommonName = supplied\n");
    writeFile(dir_ + "/index.txt", "");
    writeFile(dir_ + "/serial", "1000\n");
    if (makeAuthority("ca", "Orvex Test CA")) makeAuthority("otherca", "Untrusted Test CA");
}

TlsMaterial::~TlsMaterial() { removeTree(dir_); }

// Makes a self-signed certificate. -nodes leaves the key unencrypted, so signing with it later
// needs no passphrase.
bool TlsMaterial::makeAuthority(const std::string& name, const std::string& commonName) {
    std::string output;
    int status = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-keyout", keyFile(name), "-out", certFile(name), "-days", "2", "-subj",
                             "/O=orvex tests/CN=" + commonName},
                            &output);
    if (status != 0) error_ = "openssl req for " + name + " failed: " + output;
    return status == 0;
}

bool TlsMaterial::issue(const std::string& name, const std::string& commonName, bool trusted, Validity validity,
                        bool rsa) {
    std::string output;
    std::vector<std::string> request = {"openssl", "req",
                                        "-new",    "-nodes",
                                        "-keyout", keyFile(name),
                                        "-out",    dir_ + "/" + name + ".csr",
                                        "-subj",   "/O=orvex tests/CN=" + commonName};
    if (rsa) {
        // Position 3 is just after "openssl req -new", so the key type goes in ahead of -nodes.
        request.insert(request.begin() + 3, {"-newkey", "rsa:2048"});
    } else {
        request.insert(request.begin() + 3, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    if (runCommand(request, &output) != 0) {
        error_ = "openssl req for " + name + " failed: " + output;
        return false;
    }
    const std::string authority = trusted ? "ca" : "otherca";
    // -batch signs without asking for confirmation, which could not be answered with /dev/null as
    // input.
    std::vector<std::string> sign = {"openssl",  "ca",
                                     "-batch",   "-notext",
                                     "-config",  dir_ + "/ca.cnf",
                                     "-cert",    certFile(authority),
                                     "-keyfile", keyFile(authority),
                                     "-in",      dir_ + "/" + name + ".csr",
                                     "-out",     certFile(name)};
    std::string dates = validityArgs(validity);
    if (!dates.empty()) {
        sign.insert(sign.end(), {"-startdate", dates.substr(0, 15), "-enddate", dates.substr(16)});
    }
    if (runCommand(sign, &output) != 0) {
        error_ = "openssl ca for " + name + " failed: " + output;
        return false;
    }
    return true;
}

std::string TlsMaterial::keyDatabase(const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& keys,
                                     const std::vector<std::string>& anchorFiles) {
    std::string path = dir_ + "/" + name + ".p12";
    std::vector<std::string> args = {ORVEXKEYDB_PATH, path};
    // The first of the pair is the label in the database, the second the name given to issue(),
    // from which both file paths follow.
    for (const auto& k : keys) args.insert(args.end(), {"-key", k.first, keyFile(k.second), certFile(k.second)});
    for (const std::string& a : anchorFiles) args.insert(args.end(), {"-anchor", a});
    std::string output;
    if (runCommand(args, &output) != 0) {
        error_ = "orvexkeydb for " + name + " failed: " + output;
        return "";
    }
    return path;
}

OpensslPeer::~OpensslPeer() { stop(); }

bool OpensslPeer::start(const std::vector<std::string>& args, const std::string& outputFile) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. Otherwise the child would hold its own
    // input open and never see it end after closeInput(). The copy dup2 makes on standard input
    // survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> words = args;
    words.insert(words.begin(), "openssl");
    outputFile_ = outputFile;
    pid_ = spawnWithInput(words, fds[0], outputFile);
    close(fds[0]);
    input_ = fds[1];
    // True means only that the fork worked; a program that could not be executed shows up later as
    // status 127 from wait().
    return pid_ > 0;
}

bool OpensslPeer::send(const std::string& bytes) {
    if (input_ < 0) return false;
    // Without this, writing to a peer that has ended would kill the test process. Now write fails
    // and send() returns false. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(input_, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A pipe may take only part of the bytes, so the loop goes on from where the last write
        // stopped.
        at += static_cast<size_t>(n);
    }
    return true;
}

void OpensslPeer::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

std::string OpensslPeer::output() const { return readFile(outputFile_); }

bool OpensslPeer::waitOutput(const std::string& text, int timeoutSeconds) const {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (Clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches text that came during the final sleep, and gives a timeout of 0 a
    // single check.
    return output().find(text) != std::string::npos;
}

// The input is closed only after the wait, so a program that reads to the end of its input needs
// closeInput() first. Resetting pid_ keeps a later stop() from acting on a pid that is no longer
// ours.
int OpensslPeer::wait(int timeoutSeconds) {
    int status = pid_ > 0 ? statusOf(waitProgram(pid_, timeoutSeconds)) : -1;
    pid_ = -1;
    closeInput();
    return status;
}

void OpensslPeer::stop() {
    if (pid_ > 0) stopProgram(pid_);
    pid_ = -1;
    closeInput();
}

bool OpensslServer::start(const TlsMaterial& material, const std::string& name, const std::string& caFile,
                          const std::string& outputFile, const std::vector<std::string>& extraArgs) {
    // Another process can take the port between the choice and the bind, so up to five ports are
    // tried, each given 10 seconds to print ACCEPT. Every start truncates the output file, so an
    // earlier attempt's text cannot match.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        std::vector<std::string> args = {"s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "-cert",
                                         material.certFile(name),
                                         "-key",
                                         material.keyFile(name),
                                         "-CAfile",
                                         caFile,
                                         "-Verify",
                                         "1",
                                         "-verify_return_error",
                                         "-tls1_2"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        if (!peer_.start(args, outputFile)) return false;
        if (peer_.waitOutput("ACCEPT", 10)) return true;
        peer_.stop();  // the port was taken meanwhile: another one
    }
    return false;
}

}  // namespace orvextest
