// Every lane kernel gives the same bits: the lanes run once per kernel this
// machine has (ANC_LANE_KERNEL picks it), and each run's samples and state
// must be the plain kernel's. A kernel the machine cannot run is skipped and
// says so; naming it is refused.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/vector_clones.h"

namespace anc {
namespace {

struct BitsRun {
  int status = -1;
  std::string out, err;
};

// The bits program with ANC_LANE_KERNEL set to kernel (nullptr: unset).
BitsRun bitsWith(const char* kernel) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (kernel == nullptr) {
      unsetenv("ANC_LANE_KERNEL");
    } else {
      setenv("ANC_LANE_KERNEL", kernel, 1);
    }
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    execl(ANC_LANE_KERNEL_BITS, ANC_LANE_KERNEL_BITS, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  BitsRun r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// Why this machine cannot run the kernel, or "" when it can.
std::string whyNot(const std::string& kernel) {
#if ANC_X86_DISPATCH
  __builtin_cpu_init();
  if (kernel == "avx512" && !__builtin_cpu_supports("avx512f")) return "this processor has no AVX-512F";
  if (kernel == "avx2" && !__builtin_cpu_supports("avx2")) return "this processor has no AVX2";
  return "";
#else
  return kernel == "plain" ? "" : "this build has the plain lane kernel only";
#endif
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The lines after the first, which names the kernel.
std::string bits(const BitsRun& r) { return r.out.substr(r.out.find('\n') + 1); }

class EveryLaneKernel : public testing::TestWithParam<const char*> {};

TEST_P(EveryLaneKernel, GivesThePlainKernelsBits) {
  const std::string kernel = GetParam();
  if (const std::string why = whyNot(kernel); !why.empty()) {
    GTEST_SKIP() << "the " << kernel << " lane kernels were not run: " << why;
  }
  const BitsRun plain = bitsWith("plain");
  ASSERT_TRUE(exitedWith(plain.status, 0)) << plain.status << " " << plain.err;
  ASSERT_EQ(plain.out.rfind("kernel plain\n", 0), 0U) << plain.out;
  const BitsRun run = bitsWith(kernel.c_str());
  ASSERT_TRUE(exitedWith(run.status, 0)) << run.status << " " << run.err;
  EXPECT_EQ(run.out.rfind("kernel " + kernel + "\n", 0), 0U) << run.out;
  EXPECT_EQ(bits(run), bits(plain));
}

INSTANTIATE_TEST_SUITE_P(LaneKernels, EveryLaneKernel, testing::Values("avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Unset or empty: the widest kernel the machine has.
TEST(LaneKernels, WithoutAChoiceTheWidestRuns) {
  const std::string widest = whyNot("avx512").empty() ? "avx512" : whyNot("avx2").empty() ? "avx2" : "plain";
  for (const char* kernel : {static_cast<const char*>(nullptr), ""}) {
    const BitsRun r = bitsWith(kernel);
    ASSERT_TRUE(exitedWith(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.out.rfind("kernel " + widest + "\n", 0), 0U) << r.out;
  }
}

// A name that is no kernel, and a kernel this machine cannot run, are
// refused before anything runs, saying why.
TEST(LaneKernels, AKernelTheMachineCannotRunIsRefused) {
  struct Refusal {
    const char* value;
    std::string said;
  };
  std::vector<Refusal> cases = {
      {"sse9", "lane_kernel_bits: ANC_LANE_KERNEL='sse9' names no lane kernel: plain, avx2 or avx512\n"},
      {"AVX2", "lane_kernel_bits: ANC_LANE_KERNEL='AVX2' names no lane kernel: plain, avx2 or avx512\n"}};
  for (const char* kernel : {"avx2", "avx512"}) {
    if (const std::string why = whyNot(kernel); !why.empty()) {
      cases.push_back({kernel, std::string("lane_kernel_bits: ANC_LANE_KERNEL='") + kernel + "': " + why +
                                   (ANC_X86_DISPATCH ? " (unset it for the widest kernel it has)\n" : "\n")});
    }
  }
  for (const Refusal& c : cases) {
    const BitsRun r = bitsWith(c.value);
    EXPECT_TRUE(exitedWith(r.status, 2)) << c.value << ": " << r.status;
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out, "") << c.value;
  }
}

}  // namespace
}  // namespace anc
