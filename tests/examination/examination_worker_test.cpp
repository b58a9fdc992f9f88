/*
 * Runs mail messages through an examination in a separate worker process and compares the result,
 * rendered as text, with the same examination done in this process. The worker is driven one
 * message at a time through Examine, or by several Submit calls followed by one Collect per
 * message in the same order. With the test hooks built in, an attachment's name makes the worker
 * crash, hang, stall or run out of memory, and only that message may fail. The last tests apply
 * the sandbox in a forked child and read the verdict from how the child ended.
 */
#include "examination/examination_worker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "examination/examination.h"
#include "examination/worker_sandbox.h"

namespace examination {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps PDF bytes and line ends as they are. A missing file marks the calling test as
// failed but does not stop it; the result is then an empty string.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORBIT_TEST_DATA) + "/xrechnung/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One part of a multipart message. An empty fileName leaves out the Content-Disposition header, so
// the part is not marked as an attachment.
struct Part {
  std::string fileName;
  std::string contentType;  // with parameters
  std::string body;         // sent as it is, 8bit
};

// From and Date are fixed, so messages differ only in subject and parts. The boundary is the
// single letter b, so no body may hold a line that starts with --b. Without parts, just the
// closing --b-- follows the headers.
std::string message(const std::string& subject, const std::vector<Part>& parts) {
  std::string m = "From: Buchhaltung <rechnung@lieferant.example>\r\nSubject: " + subject +
                  "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (const auto& p : parts) {
    m += "--b\r\nContent-Type: " + p.contentType + "\r\n";
    if (!p.fileName.empty())
      m += "Content-Disposition: attachment; filename=\"" + p.fileName + "\"\r\n";
    m += "Content-Transfer-Encoding: 8bit\r\n\r\n" + p.body + "\r\n";
  }
  return m + "--b--\r\n";
}

// Everything of an examination, errors as text, for comparison.
std::string describe(const Examination& e) {
  // Each field goes under its own label, so a failed comparison shows which one differs. The
  // invoice is reduced to found or not found; its contents are not compared.
  std::string out = "from=" + e.summary.from + "\nsubject=" + e.summary.subject +
                    "\ndate=" + e.summary.date + "\ncompact date=" + e.compactDate +
                    "\ntagged=" + (e.invoice ? "1" : "0") + "\nnames=";
  for (const auto& n : e.names) out += n + ";";
  out += "\nfailures=";
  for (const auto& f : e.detectorFailures) out += f.fileName + ":" + f.error.Message() + ";";
  return out + "\nwalk=" + e.walkError.Message();
}

// Empty fixture: it groups the tests that start a worker process under one name, which a test
// filter can select.
class ExaminationWorkerProcess : public ::testing::Test {};

TEST_F(ExaminationWorkerProcess, GivesWhatTheExaminationInThisProcessGives) {
  const std::string ubl = fixture("01.01a-INVOICE_ubl.xml");
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"two invoices", message("=?utf-8?Q?Rechnung_M=C3=A4rz?=",
                               {{"", "text/plain; charset=utf-8", "Anbei."},
                                {"a.xml", "application/xml", ubl},
                                {"b.pdf", "application/pdf", fixture("EN16931_Einfach.pdf")}})},
      // Character-set conversion loads its modules inside the sandbox.
      {"latin-1 and windows-1252",
       message("=?ISO-8859-1?Q?Gr=FC=DFe_f=FCr_M=E4rz?=",
               {{"notiz.xml", "text/xml; charset=windows-1252", "<n>\x80 f\xfcr</n>"},
                {"", "text/plain; charset=iso-8859-15", "\xa4 100"}})},
      {"no candidate", message("hello", {{"", "text/plain", "nothing"}})},
      {"not an invoice",
       message("plain", {{"plain.pdf", "application/pdf", fixture("pdf_plain.pdf")}})},
      {"torn pdf before an invoice",
       message("broken",
               {{"x.pdf", "application/pdf", "%PDF-1.7 torn"}, {"a.xml", "application/xml", ubl}})},
      {"unknown transfer encoding",
       "Subject: odd\r\nContent-Type: application/xml\r\nContent-Transfer-Encoding: x-odd\r\n\r\n"
       "<a/>\r\n"},
      {"empty", ""},
  };
  // One worker serves all cases, so anything a message leaves behind would show up as a difference
  // in a later one.
  ExaminationWorker worker(QUORBIT_WORKER_BINARY, WorkerLimits{});
  pid_t pid = -1;
  for (const auto& c : cases) {
    for (bool collect : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (collect ? ", collecting names" : ""));
      const Examination inWorker = worker.Examine(base::Background(), c.message, collect);
      EXPECT_EQ(describe(inWorker), describe(Examine(c.message, collect)));
      // Remembered after the first answer. From then on the id must stay the same, which shows
      // that no case made the worker restart.
      if (pid < 0) pid = worker.Pid();
      EXPECT_EQ(worker.Pid(), pid) << "one worker serves every message";
    }
  }
  // Index 1 is the latin-1 case. The comparison above would also pass if the conversion failed in
  // the same way on both sides, so the subject is checked against literal text here: =FC, =DF and
  // =E4 become ü, ß and ä.
  const Examination latin = worker.Examine(base::Background(), cases[1].message, true);
  EXPECT_EQ(latin.summary.subject, "Grüße für März");
}

TEST_F(ExaminationWorkerProcess, AnswersMessagesSubmittedTogetherInOrder) {
  // The subjects differ, so an answer matched to the wrong message shows up in the comparison. The
  // third body holds 3 << 20 = 3,145,728 letters between its tags.
  const std::vector<std::string> messages = {
      message("ubl", {{"a.xml", "application/xml", fixture("01.01a-INVOICE_ubl.xml")}}),
      message("none", {{"", "text/plain", "nothing"}}),
      // Too large for the shared ring: it goes through the socket.
      message("large",
              {{"large.xml", "application/xml", "<x>" + std::string(3 << 20, 'x') + "</x>"}}),
      message("pdf", {{"b.pdf", "application/pdf", fixture("EN16931_Einfach.pdf")}}),
  };
  ExaminationWorker worker(QUORBIT_WORKER_BINARY, WorkerLimits{});
  for (int round = 0; round < 3; ++round) {
    // Collecting names is chosen at Submit, for each message; round 1 asks for it, rounds 0 and 2
    // do not. All four are submitted before the first answer is taken.
    for (const auto& m : messages) worker.Submit(m, round == 1);
    for (const auto& m : messages) {
      EXPECT_EQ(describe(worker.Collect(base::Background())), describe(Examine(m, round == 1)))
          << round;
    }
  }
  EXPECT_EQ(worker.Pending(), 0u);

  // What is abandoned is never answered later in place of a new message.
  for (const auto& m : messages) worker.Submit(m, false);
  // Takes the first of four answers, so that three are still outstanding when Abandon is called.
  EXPECT_TRUE(worker.Collect(base::Background()).invoice);
  worker.Abandon();
  EXPECT_EQ(describe(worker.Examine(base::Background(), messages[1], false)),
            describe(Examine(messages[1], false)));
}

#ifdef QUORBIT_TEST_HOOKS

// The attachment's file name alone selects the fault; the body is an ordinary empty element.
std::string faultMessage(const std::string& marker) {
  return message("fault", {{marker, "application/xml", "<x/>"}});
}

// The worker may have finished messages before the one it dies on without
// having sent their answers yet; those are examined again, and only the
// one it was on fails.
TEST_F(ExaminationWorkerProcess, AWorkerDyingAmongSubmittedMessagesCostsOnlyTheOneItWasOn) {
  const std::string invoice =
      message("ubl", {{"a.xml", "application/xml", fixture("01.01a-INVOICE_ubl.xml")}});
  const std::string plain = message("none", {{"", "text/plain", "nothing"}});
  const std::string crash = faultMessage("quorbit-test-crash.xml");
  // The crash comes second, then fourth, and in the last case twice: there the replacement worker
  // dies as well and a third one has to finish the row.
  const std::vector<std::vector<std::string>> cases = {
      {invoice, crash, plain, invoice},
      {invoice, plain, invoice, crash, plain},
      {crash, invoice, crash, plain},
  };
  for (const auto& messages : cases) {
    SCOPED_TRACE(messages.size());
    ExaminationWorker worker(QUORBIT_WORKER_BINARY, WorkerLimits{});
    // Prepare comes before the first Submit, so that the id of the worker that is going to die can
    // be read while it still runs.
    worker.Prepare();
    const pid_t first = worker.Pid();
    for (const auto& m : messages) worker.Submit(m, false);
    for (const auto& m : messages) {
      const Examination exam = worker.Collect(base::Background());
      if (m == crash) {
        // Signal 11 is SIGSEGV. The loop goes on, because the messages behind the crash must still
        // get their own answers.
        EXPECT_EQ(exam.walkError.Message(), "examination worker: killed by signal 11");
        continue;
      }
      EXPECT_FALSE(exam.walkError) << exam.walkError.Message();
      // Must be true for the invoice and false for the plain text, so an answer handed to the
      // wrong message is noticed.
      EXPECT_EQ(exam.invoice, m == invoice);
    }
    EXPECT_NE(worker.Pid(), first) << "a new worker took over";
    EXPECT_EQ(worker.Pending(), 0u);
  }
}

TEST_F(ExaminationWorkerProcess, AFailingWorkerCostsOnlyItsMessage) {
  // The memory case has CPU time to spare: the thread sanitizer takes
  // seconds to fill 256 MiB.
  const struct {
    const char* marker;
    std::chrono::seconds cpuPerMessage;
    // Elapsed time, as opposed to CPU time. The stalling message has 1s of CPU time and 2s to
    // answer, and its error names the answer time, so it must be waiting rather than computing.
    // The hanging one is the reverse: it uses up its CPU second long before the 60s are over.
    std::chrono::seconds answerTime;
    std::string error;
  } cases[] = {
    {"quorbit-test-crash.xml", 1s, 60s, "examination worker: killed by signal 11"},
    {"quorbit-test-hang.xml", 1s, 60s, "examination worker: cpu time limit exceeded"},
    {"quorbit-test-stall.xml", 1s, 2s, "examination worker: no answer within 2s"},
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer ends a process over its memory limit with its own status.
    {"quorbit-test-oom.xml", 30s, 60s, "examination worker: exited with status 1"},
#elif defined(__SANITIZE_THREAD__)
    // An allocation that fails ends the process with the sanitizer's status.
    {"quorbit-test-oom.xml", 30s, 60s, "examination worker: exited with status 66"},
#else
    {"quorbit-test-oom.xml", 30s, 60s, "examination worker: memory limit exceeded"},
#endif
  };
  const std::string invoice =
      message("ubl", {{"a.xml", "application/xml", fixture("01.01a-INVOICE_ubl.xml")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    WorkerLimits limits;
    limits.cpuPerMessage = c.cpuPerMessage;
    limits.answerTime = c.answerTime;
    // 256 << 20 = 268,435,456 bytes. The limit holds in every case, not just in the one that fills
    // the memory.
    limits.addressSpace = uint64_t{256} << 20;
    ExaminationWorker worker(QUORBIT_WORKER_BINARY, limits);
    // An ordinary message first: it shows that the limits leave room for normal work, and it gives
    // a live process whose id can be compared below.
    ASSERT_TRUE(worker.Examine(base::Background(), invoice, false).invoice);
    const pid_t before = worker.Pid();
    const Examination failed = worker.Examine(base::Background(), faultMessage(c.marker), false);
    EXPECT_EQ(failed.walkError.Message(), c.error);
    EXPECT_FALSE(failed.invoice);
    // -1 stands for no running worker. The failed process is given up before Examine returns, and
    // the next message brings a new one.
    EXPECT_EQ(worker.Pid(), -1);
    const Examination next = worker.Examine(base::Background(), invoice, false);
    EXPECT_TRUE(next.invoice) << next.walkError.Message();
    EXPECT_NE(worker.Pid(), before) << "a new worker took over";
  }
}

TEST_F(ExaminationWorkerProcess, ShutdownDoesNotWaitForAStalledMessage) {
  ExaminationWorker worker(QUORBIT_WORKER_BINARY, WorkerLimits{});  // the full answer time
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  const auto started = std::chrono::steady_clock::now();
  const Examination failed = worker.Examine(ctx, faultMessage("quorbit-test-stall.xml"), false);
  cancel();
  // Waiting for the answer time to run out would take twice this bound, so staying below it shows
  // that the context's deadline ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWorkerAnswerTime / 2);
  // The context's error is reported and not the "no answer within" text, so a shutdown can be told
  // from a slow message.
  EXPECT_EQ(failed.walkError.Message(), "examination worker: context deadline exceeded");
  EXPECT_EQ(worker.Pid(), -1);
}

#endif  // QUORBIT_TEST_HOOKS

TEST_F(ExaminationWorkerProcess, EndsItsWorkerWhenDestroyed) {
  pid_t pid = -1;
  {
    // The inner scope destroys the worker before the checks below, so its id has to be copied out
    // first.
    ExaminationWorker worker(QUORBIT_WORKER_BINARY, WorkerLimits{});
    EXPECT_FALSE(worker.Examine(base::Background(), message("x", {}), false).walkError);
    pid = worker.Pid();
    // The id must be positive, because kill takes 0 and -1 to mean a group of processes or all of
    // them.
    ASSERT_GT(pid, 0);
  }
  // Signal 0 delivers nothing and just asks whether the process exists. ESRCH also shows that the
  // child was waited for, since a zombie would still be found.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExaminationWorkerProcess, AWorkerThatCannotStartFailsTheMessage) {
  // A program that does not exist is no error for the constructor; it comes out as the walkError
  // of the message.
  ExaminationWorker worker("/nonexistent/quorbit", WorkerLimits{});
  const Examination failed = worker.Examine(base::Background(), message("x", {}), false);
  EXPECT_EQ(failed.walkError.Message(),
            "examination worker: start /nonexistent/quorbit: No such file or directory");
}

// The sandbox applied in a child of this test, which reports by its exit status.
TEST(WorkerSandbox, ForbidsNetworkAndFileWritesButNotFileReads) {
  char path[] = "/tmp/quorbit-sandbox-XXXXXX";
  // Opened before the fork and so before the sandbox applies: the child then tests writing to a
  // file that is already open.
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const pid_t child = fork();
  if (child == 0) {
    int failures = 0;
    // The failure bits add up to 15 at most, so 100 tells a sandbox that could not be set up from
    // one that allows too much. _exit keeps the child from running the exit handlers it inherited
    // from the test program.
    if (ForbidFileWrites() || ForbidNetwork()) _exit(100);
    for (int family : {AF_INET, AF_INET6}) {
      errno = 0;
      // Asking for EACCES tells a refusal by the sandbox from a socket that fails for another
      // reason, such as a missing protocol family.
      if (socket(family, SOCK_STREAM, 0) >= 0 || errno != EACCES) failures |= 1;
    }
    if (socket(AF_UNIX, SOCK_STREAM, 0) < 0) failures |= 2;
    errno = 0;
    // A write beyond the file size limit gives EFBIG only if SIGXFSZ does not end the process
    // first, so this checks the handling of that signal too.
    if (write(file, "x", 1) != -1 || errno != EFBIG) failures |= 4;
    if (!std::ifstream("/etc/passwd")) failures |= 8;
    // The status is the sum of the bits: 5 would mean that an internet socket was allowed and that
    // the file grew.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(file);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: internet socket allowed, 2: local socket refused, 4: file grew, 8: no reading";
}

TEST(WorkerSandbox, LimitsTheCPUTimeOfEachMessage) {
  const pid_t child = fork();
  if (child == 0) {
    if (AllowMoreCPUSeconds(1)) _exit(100);
    // The empty volatile asm counts as a side effect, so the compiler may not drop the endless
    // loop. Without a working limit the child would never end and waitpid below would not return.
    for (;;) asm volatile("");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // SIGXCPU belongs to the soft CPU limit; reaching the hard limit would end the child with
  // SIGKILL.
  EXPECT_EQ(WTERMSIG(status), SIGXCPU);
}

}  // namespace
}  // namespace examination
