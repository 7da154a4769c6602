#pragma once
// Two network namespaces joined by a veth pair with a 1,500-byte MTU (GSO and GRO as the kernel sets
// them), made for one benchmark run and removed at its end. The namespaces hold nothing else, so no
// packet can reach any other network. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Bench {

class VethPair {
public:
    // Addresses from the range set aside for benchmarks (198.18.0.0/15).
    static constexpr const char* AddressA = "198.18.0.1";
    static constexpr const char* AddressB = "198.18.0.2";

    VethPair() : nameA_(Name('a')), nameB_(Name('b')) {
        RemoveLeftovers();
        const std::string a = nameA_, b = nameB_;
        const bool made = Shell("ip netns add " + a) == 0 && Shell("ip netns add " + b) == 0 &&
                          Shell("ip link add tlw0 netns " + a + " mtu 1500 type veth peer name tlw1 netns " + b + " mtu 1500") == 0 &&
                          Shell("ip -n " + a + " addr add " + AddressA + "/24 dev tlw0") == 0 &&
                          Shell("ip -n " + b + " addr add " + AddressB + "/24 dev tlw1") == 0 &&
                          Shell("ip -n " + a + " link set lo up") == 0 && Shell("ip -n " + b + " link set lo up") == 0 &&
                          Shell("ip -n " + a + " link set tlw0 up") == 0 && Shell("ip -n " + b + " link set tlw1 up") == 0;
        if (!made) {
            problem_ = "could not make the namespaces and the veth pair (root and iproute2 needed)";
            Remove();
            return;
        }
        fdA_ = ::open(("/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
        fdB_ = ::open(("/run/netns/" + b).c_str(), O_RDONLY | O_CLOEXEC);
        if (fdA_ < 0 || fdB_ < 0) {
            problem_ = "could not open the namespaces";
            Remove();
            return;
        }
    }
    ~VethPair() { Remove(); }
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    bool Ready() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }

    // Moves the calling thread into side A or B, or back into the namespace the process started in.
    // Sockets the thread makes afterwards live there, and so do threads and processes it starts.
    bool EnterA() const { return ::setns(fdA_, CLONE_NEWNET) == 0; }
    bool EnterB() const { return ::setns(fdB_, CLONE_NEWNET) == 0; }
    static bool EnterHost() { return ::setns(HostNamespace(), CLONE_NEWNET) == 0; }

    // A shell command prefix that runs the command in side A or B.
    std::string InA() const { return "ip netns exec " + nameA_ + " "; }
    std::string InB() const { return "ip netns exec " + nameB_ + " "; }

    // The veth ends' offload settings, for the record.
    std::string Offloads() const {
        std::string text;
        if (FILE* pipe = ::popen((InA() + "ethtool -k tlw0 2>/dev/null | grep -E '^(generic-receive-offload|generic-segmentation-offload|"
                                          "tx-udp-segmentation|rx-udp-gro-forwarding):' | tr -s ' \\n' ' '")
                                     .c_str(),
                                 "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
            ::pclose(pipe);
        }
        return text;
    }

private:
    static int Shell(const std::string& command) {
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string Name(char side) { return "tallowick-bench-" + std::to_string(::getpid()) + "-" + side; }
    static int HostNamespace() {
        static const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC); // opened before any switch
        return fd;
    }
    // Namespaces of earlier runs that ended without cleaning up (their process is gone).
    static void RemoveLeftovers() {
        (void)HostNamespace();
        Shell("for n in $(ip netns list 2>/dev/null | awk '/^tallowick-bench-/ {print $1}'); do "
              "p=${n#tallowick-bench-}; p=${p%-*}; [ -d /proc/$p ] || ip netns del $n; done");
    }
    void Remove() {
        if (fdA_ >= 0) ::close(fdA_);
        if (fdB_ >= 0) ::close(fdB_);
        fdA_ = fdB_ = -1;
        if (removed_) return;
        removed_ = true;
        Shell("ip netns del " + nameA_ + " 2>/dev/null");
        Shell("ip netns del " + nameB_ + " 2>/dev/null");
    }

    std::string nameA_, nameB_;
    int fdA_ = -1, fdB_ = -1;
    std::string problem_;
    bool removed_ = false;
};

} // namespace Bench
