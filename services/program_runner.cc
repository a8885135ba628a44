#include "services/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "runtime/temp_name.h"
#include "template/error_page.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/file_access.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/variables.h"

namespace vyx {
namespace {

// Output captured for a variable is held in memory whole; beyond this it is refused as too large.
constexpr int64_t kMaxCapturedOutput = int64_t{64} << 20;

// The text of exe or inpara: split at its first ">" that the template itself wrote outside "#…#" (one that
// an expansion produced never counts), each side expanded.
struct CommandPart {
  std::string before;  // the whole text when there is no redirection
  std::string after;
  OutsideSpans before_spans;  // where values of outside origin stand in `before`
  bool redirects = false;
  bool before_outside = false, after_outside = false;  // a value of outside origin went into the side

  // The expanded text as one line, its ">" in place.
  std::string whole() const { return redirects ? before + ">" + after : before; }
};

struct RunTag {
  CommandPart exe, inpara;
  std::optional<std::string> outvar;
  std::string password;
  int64_t timeout_ms = kWaitForever;

  // A value of outside origin went into the command line.
  bool outside() const {
    return exe.before_outside || exe.after_outside || inpara.before_outside || inpara.after_outside;
  }
};

// The command line, and where values of outside origin stand in it: plain characters to the splitter.
struct CommandLine {
  std::string text;
  PlainSpans plain;
};

// The text after the first ">" of the command line, and whether a value of outside origin is in it.
struct Redirection {
  std::string text;
  bool outside = false;
};

// Where the template's own ">" stands in an attribute's text, outside its expressions; npos when nowhere.
std::size_t written_redirection(std::string_view raw) {
  Lexer lexer;
  lexer.hash_mode = kHashExpressions;
  std::string token;
  for (;;) {
    const int code = read_token(lexer, raw, token);
    if (code == TOKEN_END) return std::string_view::npos;
    if (code != TOKEN_EXPRESSION && token == ">") return static_cast<std::size_t>(lexer.position) - 1;
  }
}

bool expand_part(RequestContext& ctx, std::string& text, bool& outside, OutsideSpans& spans) {
  ValueMarks marks;
  if (expand_marking_outside(ctx, text, kAttributeValueSize, spans, &marks) != 1) return false;
  outside = marks.outside;
  return value_is_whole(ctx, marks, "VyxRun", msg::kProgramNotStarted);
}

bool read_command_part(RequestContext& ctx, Lexer& lexer, std::string_view text, CommandPart& part) {
  std::string raw;
  if (read_value_token(lexer, text, false, raw) == TOKEN_END) return false;
  part = CommandPart{};  // a repeated attribute keeps only its last value
  const std::size_t cut = written_redirection(raw);
  part.redirects = cut != std::string_view::npos;
  part.before = raw.substr(0, cut);
  part.after = part.redirects ? raw.substr(cut + 1) : std::string();
  OutsideSpans after_spans;  // the text after ">" is judged whole
  return expand_part(ctx, part.before, part.before_outside, part.before_spans) &&
         expand_part(ctx, part.after, part.after_outside, after_spans);
}

// Seconds, or "INFINITE", as milliseconds. A text that is no number, and a negative number, mean no limit.
int64_t timeout_milliseconds(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && is_c_space(value[i])) ++i;
  if (i < value.size() && value[i] == '+') ++i;
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data() + i, value.data() + value.size(), seconds);
  if (ec != std::errc() || end == value.data() + i || seconds < 0) return kWaitForever;
  if (seconds > INT64_MAX / 1000) return kWaitForever;
  return seconds * 1000;
}

bool read_timeout(RequestContext& ctx, Lexer& lexer, std::string_view text, RunTag& tag) {
  std::string value;
  if (read_signed_value_token(lexer, text, true, value) == TOKEN_END) return false;
  if (compute_exp(ctx, value, value, kAttributeValueSize) != 1) return false;
  tag.timeout_ms = timeout_milliseconds(value);
  return true;
}

enum class RunAttribute { kNone, kExe, kInpara, kType, kOutvar, kTimeout, kPassword };

constexpr struct {
  std::string_view name;
  RunAttribute attribute;
} kRunAttributes[] = {
    {"exe", RunAttribute::kExe},         {"inpara", RunAttribute::kInpara},
    {"type", RunAttribute::kType},       {"outvar", RunAttribute::kOutvar},
    {"timeout", RunAttribute::kTimeout}, {"password", RunAttribute::kPassword},
};

RunAttribute run_attribute(std::string_view token) {
  for (const auto& entry : kRunAttributes)
    if (equals_nocase(token, entry.name)) return entry.attribute;
  return RunAttribute::kNone;
}

bool read_run_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, RunAttribute attribute,
                        RunTag& tag) {
  std::string value;
  switch (attribute) {
    case RunAttribute::kExe:
      return read_command_part(ctx, lexer, text, tag.exe);
    case RunAttribute::kInpara:
      return read_command_part(ctx, lexer, text, tag.inpara);
    case RunAttribute::kType:  // the virtual machine of 16-bit programs: nothing to choose here
      return read_expanded_value(ctx, lexer, text, value);
    case RunAttribute::kOutvar:
      if (read_value_token(lexer, text, false, value) == TOKEN_END) return false;
      tag.outvar = std::move(value);
      return true;
    case RunAttribute::kTimeout:
      return read_timeout(ctx, lexer, text, tag);
    case RunAttribute::kPassword: {
      const RedactionScope secret(ctx, true);
      return read_expanded_value(ctx, lexer, text, tag.password);
    }
    case RunAttribute::kNone:
      break;
  }
  return true;
}

// The attributes up to the tag's ">". The token after an attribute's name is skipped whatever it is.
bool read_run_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, RunTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == ">") return true;
    const RunAttribute attribute = run_attribute(token);
    if (attribute == RunAttribute::kNone) continue;
    if (!skip_token(lexer, text) || !read_run_attribute(ctx, lexer, text, attribute, tag)) return false;
  }
}

// The command line, and the text after the first ">" when there is one: exe, then a blank and inpara when
// inpara is not empty or holds a value from outside.
CommandLine command_line(const RunTag& tag, std::optional<Redirection>& redirection) {
  const std::string inpara = tag.inpara.whole();
  if (tag.exe.redirects) {
    redirection = Redirection{inpara.empty() ? tag.exe.after : tag.exe.after + " " + inpara,
                              tag.exe.after_outside || tag.inpara.before_outside || tag.inpara.after_outside};
    return CommandLine{tag.exe.before, tag.exe.before_spans};
  }
  if (tag.inpara.redirects) redirection = Redirection{tag.inpara.after, tag.inpara.after_outside};
  CommandLine line{tag.exe.before, tag.exe.before_spans};
  // An inpara that is one empty value from outside still gives its argument.
  if (inpara.empty() && tag.inpara.before_spans.empty()) return line;
  line.text += ' ';
  const std::size_t shift = line.text.size();
  line.text += tag.inpara.before;
  for (const auto& [first, last] : tag.inpara.before_spans)
    line.plain.emplace_back(first + shift, last + shift);
  return line;
}

// The output file that a ">" names: its tokens joined without what stands between them. nullopt when the
// name is longer than a file name may be.
std::optional<std::string> cut_redirection(std::string_view rest) {
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  std::string name, token;
  while (read_token(lexer, rest, token) != TOKEN_END) {
    if (lexer.token_cut) return std::nullopt;
    name += token;
    if (name.size() > kMaxTempNameLength) return std::nullopt;
  }
  return name;
}

// The file that a ">" names.
bool redirection_target(RequestContext& ctx, const Redirection& redirection, std::string& name) {
  const std::optional<std::string> named = cut_redirection(redirection.text);
  if (!named) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: VyxRun output file name longer than 255 characters\n");
    return false;
  }
  name = *named;
  return true;
}

// The file that receives the program's output: a fresh temporary file for outvar, else the one a ">" names.
// Opened for writing and shared for reading only. False: no file could be made (a temporary one is removed).
bool open_output(RequestContext& ctx, const RunTag& tag, const std::optional<Redirection>& redirection,
                 std::string& name, File& out) {
  if (tag.outvar) {
    if (!make_temp_name(name, "")) return false;
  } else if (redirection) {
    if (!redirection_target(ctx, *redirection, name)) return false;
  } else {
    return true;
  }
  // A named file may be a pipe or a device: opened without waiting (a pipe without a reader is refused), and
  // then written within the time-out.
  out = locked_fsopen(name, "wb", ShareMode::kDenyWrite, tag.outvar ? FileKind::kRegular : FileKind::kAny);
  if (out) return true;
  if (tag.outvar) locked_remove(name);
  return false;
}

// The page and variable of a program that is not started; the log line, which says why, is the caller's.
void not_started(RequestContext& ctx, const std::string& line, bool outside) {
  set_variable(ctx, "EXEFile", line, 0, ValueMarks{outside});
  write_error_page(ctx, msg::kProgramNotStarted);
}

// A program that may not be started is treated as one that cannot be: a value of outside origin would
// choose it or the file its output goes to (the client could create or empty any file the server can
// write), or too many programs still run past their time-out (each holds a process of the server's user).
bool start_refused(RequestContext& ctx, const RunTag& tag, const std::string& line, const SplitCommand& split,
                   const std::optional<Redirection>& redirection) {
  const char* why = nullptr;
  if (split.program_has_plain) {
    why = "Error: VyxRun program named by a value from outside the template\n";
  } else if (redirection && redirection->outside) {  // with outvar too, where it would name no file
    why = "Error: VyxRun output file named by a value from outside the template\n";
  } else if (!child_may_be_left_running()) {
    why = "Error: VyxRun refused: too many programs still run past their time-out\n";
  }
  if (why == nullptr) return false;
  log_write(ctx.thread_id, LOG_ERROR, why);
  not_started(ctx, line, tag.outside());
  return true;
}

// The program's output on its way to its file: the server reads it from a pipe and writes it itself, so that
// a write the disk refuses is known. The writes go straight to the file's own descriptor, outside the file
// lock, so that a slow disk holds up only this program's page. A file that can wait on another process or a
// device (a pipe, a terminal) has a non-blocking descriptor and is waited for only within the time given, so
// what it has not taken is held for later. After a write failed, the rest is read and dropped: the program
// runs on as it would have, never stopped by a full pipe or a closed one.
struct OutputPump {
  using Clock = std::chrono::steady_clock;

  OutputPump(UniqueFd read_end, File file, std::string file_name)
      : pipe(std::move(read_end)),
        out(std::move(file)),
        name(std::move(file_name)),
        file_waits(may_wait(out)) {}

  UniqueFd pipe;  // the read end, non-blocking
  File out;       // closed: what comes is dropped; only opened and closed through File
  std::string name;
  int error = 0;     // of the first write or close that failed
  bool file_waits;   // a file that is not a regular one
  std::string held;  // read from the pipe, not yet taken by a file that waits

  enum class Flow { kDry, kMore, kEnded };

  // Moves at most `limit` bytes of what the pipe holds now into the file, and stops after the write under
  // way once `until` has come; a file that waits is waited for until `file_until` (min: not at all). kDry
  // when the pipe held no more, kMore at the limit or the time (or with bytes still held), kEnded once every
  // holder of its other end closed it and all it gave was handed on.
  Flow serve(std::size_t limit, Clock::time_point until, Clock::time_point file_until) {
    char buffer[16384];
    for (std::size_t moved = 0; moved < limit;) {
      if (!write_held(file_until)) return Flow::kMore;
      if (moved > 0 && until != Clock::time_point::max() && Clock::now() >= until) break;
      const ssize_t n = ::read(pipe.get(), buffer, std::min(sizeof buffer, limit - moved));
      if (n > 0) {
        write(buffer, static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        return n < 0 && errno == EAGAIN ? Flow::kDry : Flow::kEnded;
      }
    }
    return Flow::kMore;
  }

  // A regular file takes the bytes at once; a file that waits takes them through `held`.
  void write(const char* data, std::size_t size) {
    if (!out || error != 0) return;
    if (file_waits) {
      held.assign(data, size);
    } else if (!write_file_bytes(out.fd(), std::string_view(data, size))) {
      error = errno != 0 ? errno : EIO;
    }
  }

  // Hands the held bytes to the file, waiting for it until `until`. True when none are held any more: all
  // written, or dropped after a failure.
  bool write_held(Clock::time_point until) {
    std::size_t done = 0;
    while (done < held.size() && out && error == 0) {
      const ssize_t n = ::write(out.fd(), held.data() + done, held.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!writable_by(until)) break;
      } else if (n == 0 || errno != EINTR) {
        error = n < 0 ? errno : EIO;
      }
    }
    if (!out || error != 0) done = held.size();
    held.erase(0, done);
    return held.empty();
  }

  // Whether the file takes more (or has failed, which the next write says) before `until`.
  bool writable_by(Clock::time_point until) {
    pollfd file{out.fd(), POLLOUT, 0};
    for (;;) {
      const int n = ::poll(&file, 1, milliseconds_until(until));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        error = errno;
        return false;
      }
      if (n == 0 && Clock::now() >= until) return false;
    }
  }

  // Closes the file, its close checked unless a write failed already.
  void close() {
    held.clear();
    if (!out) return;
    if (locked_fclose(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }

  static bool may_wait(const File& file) {
    struct stat st {};
    return file && ::fstat(file.fd(), &st) == 0 && !S_ISREG(st.st_mode);
  }

  // poll's time-out for a wait until `until`: -1 for none, 0 once it has come.
  static int milliseconds_until(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    const Clock::time_point now = Clock::now();
    if (until <= now) return 0;
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
};

// The end of a program's wait: its time-out from now; none without a limit (nor for one past a century,
// which is the same).
OutputPump::Clock::time_point wait_deadline(int64_t timeout_ms) {
  constexpr int64_t kLongestWait = int64_t{100} * 366 * 24 * 3600 * 1000;
  if (timeout_ms < 0 || timeout_ms > kLongestWait) return OutputPump::Clock::time_point::max();
  return OutputPump::Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// How much the wait moves at once before it looks at the program and the time again.
constexpr std::size_t kPumpSlice = std::size_t{256} << 10;

// Output pipes that no page waits for any more (their program ran past its time-out, or what it left running
// holds its output): one thread drains them, each into its file when it has one, until the pipe closes. At
// most kMaxOutputsLeft at once; past that a pipe is closed, so that its writers fail as on a full disk.
class LeftOutputs {
 public:
  void add(std::unique_ptr<OutputPump> pump) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pumps_.size() >= kMaxOutputsLeft || !(started_ || start())) {
      finish(*pump);
      return;
    }
    pumps_.push_back(std::move(pump));
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  static constexpr std::size_t kMaxOutputsLeft = 4 * kMaxChildrenLeftRunning;

  bool start() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Thread thread;
    started_ = wake_.valid() && thread.start([this] { run(); }, 256 * 1024);
    if (started_) thread.detach();
    return started_;
  }

  // Only this thread removes pumps, and add() only appends: the first pumps polled stay where they were.
  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    std::vector<OutputPump*> ready;
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& pump : pumps_) fds.push_back(next_step(*pump));
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      ready.clear();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 1; i < fds.size(); ++i)
          if (fds[i].revents != 0) ready.push_back(pumps_[i - 1].get());
      }
      // Written without the list's lock: a slow file holds up no page that hands over its output.
      bool any_ended = false;
      for (OutputPump* pump : ready) any_ended |= serve(*pump);
      if (!any_ended) continue;
      const std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(pumps_, [](const auto& pump) { return !pump->pipe; });
    }
  }

  // What a pump waits for: its file to take more while it holds bytes, else its pipe.
  static pollfd next_step(const OutputPump& pump) {
    if (!pump.held.empty()) return pollfd{pump.out.fd(), POLLOUT, 0};
    return pollfd{pump.pipe.get(), POLLIN, 0};
  }

  // Whether the pipe ended: its pump is finished and lets its pipe go, to be removed from the list. Never
  // waits for a file: the other pumps go on meanwhile.
  static bool serve(OutputPump& pump) {
    const OutputPump::Flow flow =
        pump.serve(kPumpSlice, OutputPump::Clock::time_point::max(), OutputPump::Clock::time_point::min());
    if (pump.error != 0) finish(pump);  // said once; the rest is dropped
    if (flow != OutputPump::Flow::kEnded) return false;
    finish(pump);
    pump.pipe.reset();
    return true;
  }

  // Closes the pump's file and says so when what it was given could not all be written.
  static void finish(OutputPump& pump) {
    if (!pump.out) return;
    pump.close();
    if (pump.error != 0) log_file_not_written(0, pump.name, pump.error);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<OutputPump>> pumps_;
  UniqueFd wake_;
  bool started_ = false;
};

// Never destroyed: its thread may run until the process ends.
LeftOutputs& left_outputs() {
  static LeftOutputs* instance = new LeftOutputs;
  return *instance;
}

// A pipe for the program's output, whose write end the program gets; false when none could be made.
bool open_pump(OutputPump& pump, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pump.pipe.reset(ends[0]);
  write_end.reset(ends[1]);
  // Only the server's end: the program's writes block as they would on any pipe.
  return ::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
}

// After the wait: what the program wrote before it ended is in the pipe, at most its capacity. When something
// still holds the pipe open (the program ran past its time-out, or left a process running), the rest goes to
// left_outputs: into a named file, dropped for outvar, whose file the page reads now. So does what a file
// that waits has not taken by the deadline. The errno of a write or close that failed, which the page shows;
// 0 when all was written.
int finish_output(std::unique_ptr<OutputPump> pump, bool keep_after, OutputPump::Clock::time_point deadline) {
  const int capacity = ::fcntl(pump->pipe.get(), F_GETPIPE_SZ);
  const std::size_t limit = capacity > 0 ? static_cast<std::size_t>(capacity) : kPumpSlice;
  const bool ended =
      pump->serve(limit, OutputPump::Clock::time_point::max(), deadline) == OutputPump::Flow::kEnded;
  if (!ended && keep_after && pump->error == 0) {
    left_outputs().add(std::move(pump));
    return 0;
  }
  pump->close();
  const int error = pump->error;
  if (!ended) left_outputs().add(std::move(pump));
  return error;
}

// Runs the program, with its output through `pump` when it has a file. The errno of a write of that output
// that failed; 0 when all was written or there was none.
int run_program(RequestContext& ctx, const RunTag& tag, const CommandLine& line, const SplitCommand& split,
                std::unique_ptr<OutputPump> pump) {
  const OutputPump::Clock::time_point deadline = wait_deadline(tag.timeout_ms);
  UniqueFd write_end;
  int error = pump && !open_pump(*pump, write_end) ? errno : 0;
  ChildProcess child;
  if (error == 0) error = spawn_program(split.args, pump ? write_end.get() : -1, child);
  write_end.reset();  // the program holds it now: the pipe ends when it and what it started close it
  const OutputDrain drain{pump ? pump->pipe.get() : -1, [&pump](std::chrono::steady_clock::time_point until) {
                            return pump->serve(kPumpSlice, until, until) != OutputPump::Flow::kEnded;
                          }};
  if (error != 0) {
    log_writef(ctx.thread_id, LOG_ERROR, "Error: CreateProcess: %d\n", error);
    not_started(ctx, line.text, tag.outside());
  } else if (!wait_child(child, tag.timeout_ms, pump ? &drain : nullptr)) {
    log_write(ctx.thread_id, LOG_WARNING, "Warning: Timeout for VyxRUN\n");
  }
  return pump ? finish_output(std::move(pump), !tag.outvar, deadline) : 0;
}

// The captured output into the outvar variable (text mode: CR LF become LF); it comes from outside. The file
// is removed in every case. 0 when it is too large to hold.
int capture_output(RequestContext& ctx, const std::string& outvar, const std::string& name) {
  File file = locked_fopen(name, "r");
  if (!file) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: Temporary file: ", name + " does not exist");
    locked_remove(name);
    return 1;
  }
  std::string output;
  const int64_t length = locked_file_length(file);
  bool held = length >= 0 && length <= kMaxCapturedOutput;
  if (held) {
    try {
      output.resize(static_cast<std::size_t>(length));
      output.resize(locked_fread(output.data(), 1, output.size(), file));
    } catch (const std::bad_alloc&) {
      held = false;
    }
  }
  locked_fclose(file);
  locked_remove(name);
  if (!held) {
    log_write(ctx.thread_id, LOG_ERROR,
              "Error: No enough space to hold the output of executable file's output\n");
    return 0;
  }
  set_variable_subscripted(ctx, outvar, output, {}, ValueMarks{true});
  return 1;
}

bool run_allowed(RequestContext& ctx, const ServerConfig& cfg) {
  if (cfg.vyx_run_enabled != 0 && ctx.allow_run != 0) return true;
  write_error_page(ctx, msg::kRunDisabled);
  log_write(ctx.thread_id, LOG_ERROR, "Error: VyxRun is disabled\n");
  return false;
}

bool password_accepted(RequestContext& ctx, const ServerConfig& cfg, const RunTag& tag) {
  if (!cfg.vyx_run_password || same_secret(*cfg.vyx_run_password, tag.password)) return true;
  write_error_page(ctx, msg::kRunPasswordWrong);
  log_write(ctx.thread_id, LOG_ERROR, "Error: You provide the wrong Password to execute vyxRun\n");
  return false;
}

}  // namespace

void register_program_tags() {
  register_tag("vyxrun", {ignoring_output_switch<exec_vyxrun>});
}

int exec_vyxrun(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  const std::shared_ptr<const ServerConfig> cfg = config_snapshot();
  if (!run_allowed(ctx, *cfg)) return 0;
  RunTag tag;
  if (!read_run_tag(ctx, lexer, text, tag)) return 0;
  if (!password_accepted(ctx, *cfg, tag)) return 0;
  std::optional<Redirection> redirection;
  const CommandLine line = command_line(tag, redirection);
  const SplitCommand split = split_command_line(line.text, line.plain);
  if (start_refused(ctx, tag, line.text, split, redirection)) return 1;
  std::string output_name;
  File out;
  if (!open_output(ctx, tag, redirection, output_name, out)) {
    log_line(ctx.thread_id, LOG_ERROR, "Error: VyxRun output file could not be made: ", output_name);
    not_started(ctx, line.text, tag.outside());
    return 0;
  }
  log_line(ctx.thread_id, LOG_TRACE, "Begin run: ", line.text);
  std::unique_ptr<OutputPump> pump;
  if (out) pump = std::make_unique<OutputPump>(UniqueFd(), std::move(out), output_name);
  if (const int error = run_program(ctx, tag, line, split, std::move(pump)); error != 0) {
    // Output the disk refused never reads as done.
    log_file_not_written(ctx.thread_id, output_name, error);
    not_started(ctx, line.text, tag.outside());
    if (tag.outvar) locked_remove(output_name);
    return 1;
  }
  if (tag.outvar && !capture_output(ctx, *tag.outvar, output_name)) return 0;
  log_write(ctx.thread_id, LOG_TRACE, "End run\n");
  return 1;
}

}  // namespace vyx
