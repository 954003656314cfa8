/*
 * Answers program runs from a test's script and logs runs, pauses and prints in one transcript.
 * Run writes its line first, then asks the handler registered for the program, and otherwise takes
 * the front of the queue kept for that exact command line; RunAll passes each job through Run. One
 * mutex guards the transcript and the queues and is released before a handler is called. The
 * registering methods take no lock, so set up answers and handlers before other threads start
 * running programs.
 */
#include "tests/support/scripted_system.h"

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

const char* CaptureName(Capture capture) {
  switch (capture) {
    case Capture::kNone:
      return "none";
    case Capture::kStdout:
      return "out";
    case Capture::kStderr:
      return "err";
    case Capture::kCombined:
      return "both";
  }
  return "?";
}

std::string Shown(const std::string& word) {
  if (word.empty() || word.find_first_of(" \t\n") != std::string::npos) {
    return "'" + word + "'";
  }
  return word;
}

}  // namespace

ProcessResult Ok(std::string output) {
  return {std::move(output), {}};
}

ProcessResult Exit(int status, std::string output) {
  ProcessResult result{std::move(output), {}};
  // Status 0 keeps the default, successful status, so Exit(0, text) gives the same result as
  // Ok(text).
  if (status != 0) {
    result.status = failf("exit status {}", status);
  }
  return result;
}

std::string RunLine(Capture capture, const Lines& command) {
  std::string line = fmt::format("run({})", CaptureName(capture));
  for (const auto& word : command) {
    line += " " + Shown(word);
  }
  return line;
}

// installed_ is declared last, so it is built after the mutex and maps and destroyed before them.
ScriptedSystem::ScriptedSystem() : installed_(*this) {}
ScriptedSystem::~ScriptedSystem() = default;

void ScriptedSystem::Answer(const Lines& command, ProcessResult result, int times) {
  answers_[command].push_back({std::move(result), times});
}

void ScriptedSystem::OnRun(const std::string& program, Handler handler) {
  // Dropping the capture lets both kinds of handler share one map; a second registration for a
  // program replaces the first.
  handlers_[program] = [handler = std::move(handler)](const std::vector<std::string>& args,
                                                      Capture /*capture*/) {
    return handler(args);
  };
}

void ScriptedSystem::OnRunCapturing(const std::string& program, CaptureHandler handler) {
  handlers_[program] = std::move(handler);
}

void ScriptedSystem::Forget() {
  transcript_.clear();
  printed_.clear();
  sleeps_ = 0;
}

Lines ScriptedSystem::runs() const {
  Lines runs;
  for (const auto& line : transcript_) {
    if (line.starts_with("run(")) {
      runs.push_back(line);
    }
  }
  return runs;
}

ProcessResult ScriptedSystem::Run(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture) {
  Lines command{program};
  command.insert(command.end(), args.begin(), args.end());
  std::unique_lock guard(mutex_);
  transcript_.push_back(RunLine(capture, command));
  if (auto handler = handlers_.find(program); handler != handlers_.end()) {
    // The mutex is not recursive: a handler that calls Print or Run on this object would deadlock
    // if it were still held.
    guard.unlock();
    return handler->second(args, capture);
  }
  auto found = answers_.find(command);
  if (found == answers_.end() || found->second.empty()) {
    ADD_FAILURE() << "no answer scripted for " << transcript_.back();
    return Exit(127);
  }
  auto& queue = found->second;
  ProcessResult result = queue.front().result;
  // The size test comes first, so the last answer is neither counted down nor removed. With A
  // once, B twice and then C, run 1 gets A, runs 2 and 3 get B, and later runs get C.
  if (queue.size() > 1 && --queue.front().times <= 0) {
    queue.pop_front();
  }
  return result;
}

std::vector<ProcessResult> ScriptedSystem::RunAll(const std::vector<Job>& jobs) {
  std::vector<ProcessResult> results;
  for (const Job& job : jobs) {
    results.push_back(Run(job.program, job.args, job.capture));
    if (!job.input.empty()) {
      std::lock_guard guard(mutex_);
      transcript_.push_back(fmt::format("input {} bytes", job.input.size()));
      inputs_.push_back(job.input);
    }
  }
  return results;
}

void ScriptedSystem::Sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard guard(mutex_);
    ++sleeps_;
    transcript_.push_back(fmt::format("sleep {}ms", duration.count()));
  }
  if (sleep_handler_) {
    sleep_handler_(duration);
  }
}

void ScriptedSystem::Print(std::string_view text) {
  std::lock_guard guard(mutex_);
  printed_ += text;
  std::string shown(text);
  if (shown.ends_with('\n')) {
    shown.pop_back();
  }
  transcript_.push_back("print " + shown);
}

}  // namespace zarn::testing
