/*
 * Plays an IMAP server inside the test process, with folders and messages in memory and the
 * behaviour set in habits_. acceptLoop gives every accepted connection a Session and a thread in
 * serve, which reads a command, splits it with Tokenizer, lets handle pick the method that
 * answers, and then runs the actions the test has registered. Folders, habits and counters lie
 * under mu_, and methods named ...Locked expect the caller to hold it. A change to a folder goes
 * through tellLocked into the pending list of the sessions that have it selected, and
 * changesLocked later turns that list into EXPUNGE and EXISTS lines.
 */
#include "model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "loopback_listener.h"

namespace testsupport {

namespace {

std::string upper(std::string text) {
  // toupper is undefined for negative values, which bytes of UTF-8 text have where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == upper(prefix);
}

// Writes text as an IMAP quoted string. Quotes and backslashes get a backslash in front, and CR
// and LF are dropped, since a quoted string has to stay on one line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c != '\r' && c != '\n') out += c;
  }
  return out + "\"";
}

// NIL stands for an absent value and differs from an empty string, which comes out as two quotes.
std::string nstring(const std::optional<std::string>& text) { return text ? quoted(*text) : "NIL"; }

// The set is sorted, so the same flags give the same text in whatever order they were stored.
std::string joinFlags(const std::set<std::string>& flags) {
  std::string out;
  for (const auto& flag : flags) out += (out.empty() ? "" : " ") + flag;
  return out;
}

bool isSystemFlag(const std::string& flag) { return !flag.empty() && flag[0] == '\\'; }

// Days since 1970-01-01 of "5-Mar-2024"; none when it does not read as such.
std::optional<int64_t> imapDateDays(const std::string& text) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const size_t first = text.find('-');
  // npos + 1 is 0, so a text without a dash is searched once more from the start and caught by the
  // check below.
  const size_t second = text.find('-', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  std::tm tm{};
  try {
    tm.tm_mday = std::stoi(text.substr(0, first));
    tm.tm_year = std::stoi(text.substr(second + 1)) - 1900;
  } catch (const std::exception&) {
    return std::nullopt;  // not a number: not a date
  }
  const std::string month = upper(text.substr(first + 1, second - first - 1));
  // -1 marks a month that fits none of the names, since 0 is January.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (month == kMonths[i]) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0) return std::nullopt;
  // timegm reads the fields as UTC midnight, so the division is exact: 5-Mar-2024 gives 1709596800
  // / 86400 = 19787.
  return static_cast<int64_t>(timegm(&tm)) / 86400;
}

// floor rounds towards the past, so a time before 1970 still falls on its own day. The result can
// be compared directly with that of imapDateDays.
int64_t daysOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// The time is broken down in UTC, which is why the zone can be the fixed text +0000.
std::string internalDateText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S +0000", &tm);
  return buf;
}

// The unfolded header fields of a message, in order.
std::vector<std::pair<std::string, std::string>> headerFields(const std::string& message) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The empty line ends the header, so lines of the body that hold a colon are not taken for
    // fields.
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      // A folded line keeps its leading blank, so a subject "a" continued by a line " b" becomes
      // "a b".
      fields.back().second += line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Drops the blanks after the colon; a value of nothing but blanks is erased whole.
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                       ? value.size()
                       : value.find_first_not_of(" \t"));
    fields.emplace_back(line.substr(0, colon), value);
  }
  return fields;
}

// Field names compare without regard to case, and the first of several fields with the same name
// wins.
std::optional<std::string> headerValue(const std::string& message, const std::string& name) {
  for (const auto& [field, value] : headerFields(message)) {
    if (upper(field) == upper(name)) return value;
  }
  return std::nullopt;
}

// ("name" NIL "local" "domain") of "Name <local@domain>" or "local@domain".
std::string envelopeAddress(const std::optional<std::string>& text) {
  if (!text) return "NIL";
  std::string name, address = *text;
  const size_t open = text->find('<');
  // Without a '<' this search starts at npos and finds nothing either, so the whole text counts as
  // the address.
  const size_t close = text->find('>', open);
  if (open != std::string::npos && close != std::string::npos) {
    name = text->substr(0, open);
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '"')) name.erase(0, 1);
    address = text->substr(open + 1, close - open - 1);
  }
  const size_t at = address.find('@');
  // Without an '@' the whole text becomes the local part and the domain stays empty.
  const std::string local = address.substr(0, at);
  const std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
  return "((" + (name.empty() ? "NIL" : quoted(name)) + " NIL " + quoted(local) + " " +
         quoted(domain) + "))";
}

// The fields stand in the order IMAP fixes: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to, message-id. The From address fills the places of sender and reply-to as well; cc,
// bcc and in-reply-to are NIL.
std::string envelope(const std::string& message) {
  const std::string from = envelopeAddress(headerValue(message, "From"));
  return "(" + nstring(headerValue(message, "Date")) + " " +
         nstring(headerValue(message, "Subject")) + " " + from + " " + from + " " + from + " " +
         envelopeAddress(headerValue(message, "To")) + " NIL NIL NIL " +
         nstring(headerValue(message, "Message-ID")) + ")";
}

// One argument of a command. text holds the content of an atom or string, with quotes and escapes
// already taken away, and items the elements of a list. The kind lets append tell a message from a
// bare word.
struct Token {
  enum Kind { kAtom, kString, kList };
  Kind kind = kAtom;
  std::string text;
  std::vector<Token> items;
};

// Splits command text into atoms, strings and parenthesised lists. A literal
// announcement "{n}" at the end of a line takes the next of `literals`.
class Tokenizer {
 public:
  // Keeps references, so both arguments must outlive the tokenizer; serve passes its own locals.
  Tokenizer(const std::string& text, const std::vector<std::string>& literals)
      : text_(text), literals_(literals) {}

  // Reads up to the end of the text or, when nested, up to the closing parenthesis, which it
  // consumes. An inner list is read by a call to itself; pos_ is shared between the calls, so the
  // outer one goes on behind the inner list.
  std::vector<Token> List(bool nested) {
    std::vector<Token> out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\n') {
        ++pos_;
      } else if (c == ')' && nested) {
        ++pos_;
        return out;
      } else if (c == '(') {
        ++pos_;
        Token t;
        t.kind = Token::kList;
        t.items = List(true);
        out.push_back(std::move(t));
      } else if (c == '"') {
        out.push_back(quotedString());
      } else if (c == '{' && literalAt()) {
        // literalAt has already moved pos_ past the announcement and its line feed. Literals are
        // used up in the order they were read, and a missing one counts as an empty string.
        out.push_back(
            {Token::kString,
             literalIndex_ < literals_.size() ? literals_[literalIndex_++] : std::string(),
             {}});
      } else {
        const size_t end = text_.find_first_of(" ()\n", pos_);
        const size_t stop = end == std::string::npos ? text_.size() : end;
        // A section such as BODY.PEEK[HEADER.FIELDS (DATE)] keeps its spaces.
        size_t bracket = text_.find('[', pos_);
        // The bracket must lie inside this atom, as the search may have run on into a later
        // argument. In the example above the atom would stop at the blank after FIELDS; instead it
        // runs to the closing bracket and on to the next separator.
        if (bracket != std::string::npos && bracket < stop) {
          const size_t closing = text_.find(']', bracket);
          size_t after = closing == std::string::npos ? text_.size() : closing + 1;
          after = std::min(text_.find_first_of(" ()\n", after), text_.size());
          out.push_back({Token::kAtom, text_.substr(pos_, after - pos_), {}});
          pos_ = after;
        } else {
          out.push_back({Token::kAtom, text_.substr(pos_, stop - pos_), {}});
          pos_ = stop;
        }
      }
    }
    return out;
  }

 private:
  // Called with pos_ on the opening quote. A backslash is skipped and the character behind it
  // taken as it is, so an escaped quote does not end the string.
  Token quotedString() {
    Token t{Token::kString, "", {}};
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      t.text += text_[pos_++];
    }
    ++pos_;
    return t;
  }

  // ReadCommand puts a line feed after an announcement, which tells {12} before a literal from an
  // atom that merely starts with a brace. pos_ moves only when it returns true.
  bool literalAt() {
    const size_t close = text_.find('}', pos_);
    if (close == std::string::npos || close + 1 >= text_.size() || text_[close + 1] != '\n')
      return false;
    pos_ = close + 2;
    return true;
  }

  const std::string& text_;
  const std::vector<std::string>& literals_;
  size_t pos_ = 0;
  size_t literalIndex_ = 0;
};

// "{n}" or "{n+}" at the end of a line: n.
std::optional<size_t> literalSize(const std::string& line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string::npos) return std::nullopt;
  // Takes what stands between the braces: 310 for APPEND INBOX {310}.
  std::string digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoul(digits);
}

// Collects six bits per character and gives out a byte as soon as eight are there. For TWE= the
// first two characters make 12 bits, whose upper eight are M, and four stay over; the third makes
// them ten, which gives a. The two bits left at the end are dropped.
std::string base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t at = kAlphabet.find(c);
    if (at == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// The user and bearer token of an XOAUTH2 ("user=U^Aauth=Bearer T^A^A") or
// OAUTHBEARER ("n,a=U,^Ahost=...^Aauth=Bearer T^A^A") message.
std::pair<std::string, std::string> bearerOf(const std::string& message, bool oauthBearer) {
  std::string user, token;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\x01', pos);
    if (end == std::string::npos) end = message.size();
    const std::string field = message.substr(pos, end - pos);
    pos = end + 1;
    if (field.rfind("auth=Bearer ", 0) == 0) token = field.substr(12);
    if (!oauthBearer && field.rfind("user=", 0) == 0) user = field.substr(5);
    if (oauthBearer && field.rfind("n,a=", 0) == 0) {
      // The name runs to the next comma. A comma or equals sign inside it comes encoded, so a=2Cb
      // is read back as a,b.
      const std::string name = field.substr(4, field.find(',', 4) - 4);
      for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 3, "=3D") == 0) {
          user += '=';
          // Together with the loop's own step this skips the three characters of the code.
          i += 2;
        } else if (name.compare(i, 3, "=2C") == 0) {
          user += ',';
          i += 2;
        } else {
          user += name[i];
        }
      }
    }
  }
  return {user, token};
}

// INBOX as the old answers had it, every other name quoted.
std::string mailboxText(const std::string& name) {
  return upper(name) == "INBOX" ? "INBOX" : quoted(name);
}

// LIST's pattern: "*" matches anything, "%" anything but the delimiter.
bool matchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*' || pattern[0] == '%') {
    // Tries the rest of the pattern behind each length the wildcard can take, starting with none.
    // For % the last length tried ends just before a delimiter, so % matches [Gmail] but not
    // [Gmail]/All Mail.
    for (size_t i = 0; i <= name.size(); ++i) {
      if (matchesPattern(name.substr(i), pattern.substr(1))) return true;
      if (i < name.size() && pattern[0] == '%' && name[i] == '/') return false;
    }
    return false;
  }
  return !name.empty() && name[0] == pattern[0] &&
         matchesPattern(name.substr(1), pattern.substr(1));
}

std::string uidList(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t uid : uids) out += (out.empty() ? "" : ",") + std::to_string(uid);
  return out;
}

}  // namespace

// A command split into its parts. args[0] is the command's name; after UID the operation is
// args[1], and its own arguments start at args[2].
class ModelServer::Command {
 public:
  std::string tag;
  std::string text;  // after the tag, literals left out
  std::vector<Token> args;

  // Gives an empty string for a missing argument or a list, so callers can compare without
  // checking the count first.
  std::string Word(size_t i) const {
    return i < args.size() && args[i].kind != Token::kList ? upper(args[i].text) : "";
  }
};

// One client connection: its socket, a pipe that wakes its thread, and what
// it has been told about the mailbox.
class ModelServer::Session {
 public:
  enum class Got { kLine, kWake, kClosed };

  // The Session owns fd from here on. Neither end of the pipe blocks: WakeUp is called with the
  // server's mutex held and must not wait, and Next reads the pipe until nothing is left.
  explicit Session(int fd) : fd_(fd) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    wakeRead_.Reset(wake[0]);
    wakeWrite_.Reset(wake[1]);
  }

  void WakeUp() {
    const char c = 1;
    // A full pipe already holds a wake-up.
    if (::write(wakeWrite_.Get(), &c, 1) < 0) return;
  }

  // send may take a part of the data, so the loop goes on from there. False means the data could
  // not be sent in full; MSG_NOSIGNAL makes a client that has gone an error here and not a signal.
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line from the client, or a wake-up, or the end.
  Got Next(std::string& line) {
    for (;;) {
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
      // With a whole line already in buf_ the poll does not wait, yet it still looks at the pipe,
      // so a wake-up goes ahead of commands the client has sent in advance.
      const bool buffered = buf_.find('\n') != std::string::npos;
      if (poll(fds, 2, buffered ? 0 : -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        // Empties the pipe, so several wake-ups up to this point are answered as one. That loses
        // nothing: the reasons for them are in the session's fields, not in the pipe.
        while (::read(wakeRead_.Get(), drain, sizeof drain) > 0) {
        }
        return Got::kWake;
      }
      if (buffered) {
        const size_t end = buf_.find('\n');
        line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::kLine;
      }
      if (!fill()) return Got::kClosed;
    }
  }

  // Takes n bytes whatever they are, line ends included. Some of them may already have come in
  // together with the line before.
  bool ReadExact(size_t n, std::string& data) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    data = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  // A whole command with its literals; false at the end of the stream.
  bool ReadCommand(std::string first, std::string& text, std::vector<std::string>& literals) {
    text = first;
    // A literal is followed by the rest of the command's line, which may end in a further
    // announcement. APPEND INBOX {5}, then hello and an empty rest, gives the text APPEND INBOX
    // {5} with a line feed behind it, and hello as the one literal. That line feed is what
    // literalAt looks for.
    for (auto size = literalSize(first); size; size = literalSize(first)) {
      if (!Write("+ Ready for literal data\r\n")) return false;
      std::string data;
      if (!ReadExact(*size, data)) return false;
      literals.push_back(std::move(data));
      Got got;
      while ((got = Next(first)) == Got::kWake) {
      }
      if (got == Got::kClosed) return false;
      text += "\n" + first;
    }
    return true;
  }

  // Ends the stream for the client but leaves the descriptor open, since the Session still owns it
  // and stays in sessions_ after its thread has finished.
  void End() { shutdown(fd_.Get(), SHUT_RDWR); }

  // Guarded by the server's mutex.
  bool selected = false;
  std::string mailbox;  // the selected one
  bool signedIn = false;
  bool condstore = false;
  // True from the answer to IDLE until the client's next line; tellLocked wakes the thread just
  // for such sessions.
  bool idling = false;
  std::string idleTag;
  // Asks the session's thread to end the connection. bye, when it is not empty, is sent to the
  // client before that.
  bool drop = false;
  std::string bye;
  // Set when the thread is done with the connection; DropConnections waits for it.
  bool ended = false;
  std::vector<uint32_t> view;   // UIDs as this connection knows them, in order
  std::vector<Change> pending;  // not yet told

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  base::UniqueFd fd_;
  base::UniqueFd wakeRead_, wakeWrite_;  // a pipe; none when it could not be made
  std::string buf_;
};

ModelServer::ModelServer() {
  // Writes to a client that has gone must not end the test.
  signal(SIGPIPE, SIG_IGN);
  // inboxLocked looks INBOX up with at, which throws when it is missing, so the folder is made
  // before a connection can come in.
  folders_["INBOX"].uidValidity = 1000;
  listenFd_.Reset(ListenOnLoopback("model server", 16, &port_));
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("model server: no pipe");
  stopRead_.Reset(stop[0]);
  stopWrite_.Reset(stop[1]);
  // Started last, as the loop uses the listening socket and the pipe made above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Tells the sessions to drop and wakes them, those still held at the door through cv_. The accept
// thread is joined first, because it is the one that adds to threads_; a connection it takes in
// the meantime sees stopping_ and ends without a greeting.
ModelServer::~ModelServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& s : sessions_) {
      s->drop = true;
      s->bye.clear();
      s->WakeUp();
    }
  }
  cv_.notify_all();
  const char c = 1;
  if (::write(stopWrite_.Get(), &c, 1) < 0)
    shutdown(listenFd_.Get(), SHUT_RDWR);  // wakes accept too
  acceptThread_.join();
  for (auto& t : threads_) t.join();
}

void ModelServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so clients waiting to be accepted do not delay the
    // end.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto session = std::make_shared<Session>(fd);
    // Held until the thread is listed. serve begins by taking the same lock, so a client that has
    // its greeting is already counted and in sessions_.
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    sessions_.push_back(session);
    threads_.emplace_back([this, session] { serve(session); });
  }
}

// Runs one connection from the greeting to the end on its own thread. The lock is taken for short
// steps and not held while reading from the client, so other connections and the test can go on.
void ModelServer::serve(const std::shared_ptr<Session>& s) {
  std::string greeting;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // While the door is closed, a new connection is accepted but gets no greeting. One that is to
    // be dropped, or that comes during shutdown, goes on with an empty greeting and so ends below.
    cv_.wait(lock, [&] { return !doorClosed_ || stopping_ || s->drop; });
    if (!stopping_ && !s->drop)
      greeting = "* OK [CAPABILITY " + capabilitiesLocked(false) + "] model server ready\r\n";
  }
  if (!greeting.empty() && s->Write(greeting)) {
    for (;;) {
      std::string line;
      const Session::Got got = s->Next(line);
      if (got == Session::Got::kClosed) break;
      if (got == Session::Got::kWake) {
        std::string out;
        bool drop = false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // A wake-up means a drop or news for an idling client. Outside IDLE nothing is sent, and
          // the changes stay in pending for a later command.
          drop = s->drop;
          if (drop && !s->bye.empty()) out = "* BYE " + s->bye + "\r\n";
          if (!drop && s->idling) out = changesLocked(*s);
        }
        if (!out.empty()) s->Write(out);
        if (drop) break;
        continue;
      }
      std::string idleTag;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The first line after IDLE ends it whatever it says; DONE decides between OK and BAD.
        // This path skips afterCommandLocked, so the line does not count as a command there.
        if (s->idling) idleTag = s->idleTag;
        s->idling = false;
      }
      if (!idleTag.empty()) {
        s->Write(idleTag +
                 (upper(line) == "DONE" ? " OK Idle completed\r\n" : " BAD Expected DONE\r\n"));
        continue;
      }
      Command cmd;
      const size_t space = line.find(' ');
      cmd.tag = line.substr(0, space);
      std::string text;
      std::vector<std::string> literals;
      // A line without a blank is all tag; its text is empty, and handle answers it with BAD.
      if (!s->ReadCommand(space == std::string::npos ? "" : line.substr(space + 1), text, literals))
        break;
      cmd.text = text;
      cmd.args = Tokenizer(text, literals).List(false);
      const bool goOn = handle(*s, cmd);
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        afterCommandLocked(cmd.text, run);
      }
      // Run after the answer has been sent and with the lock free, since an action may call public
      // methods that take it.
      for (auto& action : run) action();
      if (!goOn) break;
    }
  }
  s->End();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The session stays in sessions_, so these fields make tellLocked, Idling and DropConnections
    // pass it over. The notify below wakes a DropConnections that waits for this.
    s->ended = true;
    s->selected = s->idling = false;
  }
  cv_.notify_all();
}

// Picks the method for the command; false ends the connection. A UID command without a selected
// mailbox is answered here, so the methods behind it can rely on having one.
bool ModelServer::handle(Session& s, const Command& cmd) {
  const std::string name = cmd.Word(0);
  const std::string& tag = cmd.tag;
  bool signInNeeded = false;
  bool basicRefused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    basicRefused = habits_.basicAuthDisabled;
    // Servers that check who signs in let nobody past without it.
    signInNeeded = !s.signedIn && (basicRefused || habits_.acceptsToken);
  }
  // The commands let through before sign-in when the habits ask for one. With neither habit set, a
  // client may go straight to SELECT.
  static const std::set<std::string> kBeforeSignIn = {"CAPABILITY", "NOOP", "LOGOUT", "LOGIN",
                                                      "AUTHENTICATE"};
  if (signInNeeded && kBeforeSignIn.count(name) == 0) {
    s.Write(tag + " BAD Command received in Invalid state.\r\n");
  } else if (name == "CAPABILITY") {
    std::string caps;
    {
      std::lock_guard<std::mutex> lock(mu_);
      caps = capabilitiesLocked(s.signedIn);
    }
    s.Write("* CAPABILITY " + caps + "\r\n" + tag + " OK Capability completed\r\n");
  } else if (name == "LOGIN" && basicRefused) {
    s.Write(tag + " NO Basic authentication is disabled.\r\n");
  } else if (name == "LOGIN") {
    s.signedIn = true;
    s.Write(tag + " OK Logged in\r\n");
  } else if (name == "AUTHENTICATE") {
    return authenticate(s, cmd);
  } else if (name == "LOGOUT") {
    s.Write("* BYE Logging out\r\n" + tag + " OK Logout completed\r\n");
    return false;
  } else if (name == "NOOP" || name == "CHECK") {
    std::string out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (s.selected) out = changesLocked(s);
    }
    s.Write(out + tag + " OK " + name + " completed\r\n");
  } else if (name == "SELECT" || name == "EXAMINE") {
    select(s, cmd);
  } else if (name == "STATUS") {
    status(s, cmd);
  } else if (name == "APPEND") {
    append(s, cmd);
  } else if (name == "IDLE") {
    idle(s, cmd);
  } else if (name == "LIST") {
    list(s, cmd);
  } else if (name == "CREATE") {
    create(s, cmd);
  } else if (name == "SUBSCRIBE") {
    subscribe(s, cmd);
  } else if (name == "UID" && !s.selected) {
    s.Write(tag + " BAD No mailbox selected\r\n");
  } else if (name == "UID" && cmd.Word(1) == "SEARCH") {
    search(s, cmd);
  } else if (name == "UID" && cmd.Word(1) == "FETCH") {
    fetch(s, cmd);
  } else if (name == "UID" && cmd.Word(1) == "STORE") {
    store(s, cmd);
  } else if (name == "UID" && (cmd.Word(1) == "COPY" || cmd.Word(1) == "MOVE")) {
    transfer(s, cmd, cmd.Word(1) == "MOVE");
  } else if (name == "UID" && cmd.Word(1) == "EXPUNGE") {
    expunge(s, cmd);
  } else {
    s.Write(tag + " BAD Unknown command\r\n");
  }
  return true;
}

void ModelServer::select(Session& s, const Command& cmd) {
  const bool condstoreAsked = cmd.args.size() > 2 && cmd.args[2].kind == Token::kList &&
                              !cmd.args[2].items.empty() &&
                              upper(cmd.args[2].items[0].text) == "CONDSTORE";
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The old mailbox is given up first, so a failed SELECT leaves none selected.
    s.selected = false;
    const Folder* f = cmd.args.size() < 2 ? nullptr : folderLocked(cmd.args[1].text);
    if (f == nullptr || !f->selectable) {
      out = cmd.tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n";
    } else if (condstoreAsked && !habits_.condstore) {
      out = cmd.tag + " BAD Unknown SELECT parameter\r\n";
    } else {
      s.selected = true;
      // Stored in the spelling that is the key in folders_, as tellLocked compares the names
      // exactly.
      s.mailbox = upper(cmd.args[1].text) == "INBOX" ? "INBOX" : cmd.args[1].text;
      s.condstore = condstoreAsked;
      // The view is filled from the folder under the same lock, so earlier changes are already in
      // it. Keeping them in pending would report them twice.
      s.pending.clear();
      s.view.clear();
      std::set<std::string> keywords;
      for (const auto& m : f->messages) {
        s.view.push_back(m.uid);
        for (const auto& flag : m.flags) {
          if (!isSystemFlag(flag)) keywords.insert(flag);
        }
      }
      const std::string system = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
      const std::string inUse = keywords.empty() ? "" : " " + joinFlags(keywords);
      if (!habits_.permanentFlags.empty()) {
        out = "* FLAGS (" + habits_.permanentFlags + ")\r\n";
        out += "* OK [PERMANENTFLAGS (" + habits_.permanentFlags + ")] Flags permitted.\r\n";
      } else {
        out = "* FLAGS (" + system + inUse + ")\r\n";
        // The entry \* tells the client that it may make up keywords of its own; without it the
        // list holds the system flags alone.
        out += habits_.keywords == Keywords::kKept
                   ? "* OK [PERMANENTFLAGS (" + system + inUse + " \\*)] Flags permitted.\r\n"
                   : "* OK [PERMANENTFLAGS (" + system + ")] Flags permitted.\r\n";
      }
      out += "* " + std::to_string(f->messages.size()) + " EXISTS\r\n* 0 RECENT\r\n";
      out += "* OK [UIDVALIDITY " + std::to_string(f->uidValidity) + "] UIDs valid\r\n";
      if (habits_.uidNextInSelect)
        out += "* OK [UIDNEXT " + std::to_string(f->uidNext) + "] Predicted next UID\r\n";
      if (habits_.condstore)
        out += "* OK [HIGHESTMODSEQ " + std::to_string(f->highestModSeq) + "] Highest\r\n";
      out += cmd.tag + (cmd.Word(0) == "EXAMINE" ? " OK [READ-ONLY]" : " OK [READ-WRITE]") +
             " Select completed\r\n";
    }
  }
  s.Write(out);
}

void ModelServer::status(Session& s, const Command& cmd) {
  std::string items;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Folder* f = cmd.args.size() < 3 ? nullptr : folderLocked(cmd.args[1].text);
    if (f == nullptr || !f->selectable || cmd.args[2].kind != Token::kList) {
      s.Write(cmd.tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n");
      return;
    }
    name = mailboxText(cmd.args[1].text);
    for (const auto& item : cmd.args[2].items) {
      const std::string key = upper(item.text);
      uint64_t value = 0;
      if (key == "MESSAGES") {
        value = f->messages.size();
      } else if (key == "UIDNEXT") {
        value = f->uidNext;
      } else if (key == "UIDVALIDITY") {
        value = f->uidValidity;
      } else if (key == "HIGHESTMODSEQ") {
        value = f->highestModSeq;
      } else if (key == "UNSEEN") {
        value = static_cast<uint64_t>(
            std::count_if(f->messages.begin(), f->messages.end(),
                          [](const Message& m) { return m.flags.count("\\Seen") == 0; }));
      } else if (key != "RECENT") {
        // An unknown item is left out of the answer, while RECENT goes on with the value 0.
        continue;
      }
      items += (items.empty() ? "" : " ") + key + " " + std::to_string(value);
    }
  }
  s.Write("* STATUS " + name + " (" + items + ")\r\n" + cmd.tag + " OK Status completed\r\n");
}

// Reads the criteria first, without the lock, and refuses the command at a key it does not know. A
// message is found when it meets every criterion, so a search without criteria finds the whole
// folder.
void ModelServer::search(Session& s, const Command& cmd) {
  struct Criterion {
    std::string key;
    std::string value;
    std::string extra;
  };
  std::vector<Criterion> criteria;
  for (size_t i = 2; i < cmd.args.size(); ++i) {
    const std::string key = cmd.Word(i);
    const auto arg = [&](size_t k) { return i + k < cmd.args.size() ? cmd.args[i + k].text : ""; };
    if (key == "ALL") {
      criteria.push_back({key, "", ""});
    } else if (key == "UID" || key == "SINCE" || key == "MODSEQ" || key == "KEYWORD" ||
               key == "UNKEYWORD") {
      criteria.push_back({key, arg(1), ""});
      // Skips the value just read. HEADER below takes two, the field's name and the text to look
      // for in it.
      ++i;
    } else if (key == "HEADER") {
      criteria.push_back({key, arg(1), arg(2)});
      i += 2;
    } else {
      s.Write(cmd.tag + " BAD Unknown search key " + key + "\r\n");
      return;
    }
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With this habit the changes stay in pending, so that IDLE has some to send ahead of its
    // continuation. fetch and store hold them back in the same way.
    if (!habits_.untaggedBeforeIdleContinuation) out = changesLocked(s);
    std::vector<uint32_t> found;
    uint64_t maxModSeq = 0;
    bool byModSeq = false;
    const Folder& folder = selectedLocked(s);
    for (const auto& m : folder.messages) {
      bool match = true;
      for (const auto& c : criteria) {
        if (c.key == "UID") {
          const auto set = resolveLocked(folder, c.value);
          match = match && std::find(set.begin(), set.end(), m.uid) != set.end();
        } else if (c.key == "SINCE") {
          const auto day = imapDateDays(c.value);
          match = match && day && daysOf(m.internalDate) >= *day;
        } else if (c.key == "MODSEQ") {
          byModSeq = true;
          // The 0 in front keeps stoull from throwing on an empty or non-numeric value, which then
          // counts as 0; 12 becomes 012 and is still read as decimal 12.
          match = match && m.modSeq >= std::stoull("0" + c.value);
        } else if (c.key == "KEYWORD") {
          match = match && m.flags.count(c.value) > 0;
        } else if (c.key == "UNKEYWORD") {
          match = match && m.flags.count(c.value) == 0;
        } else if (c.key == "HEADER") {
          const auto value = headerValue(m.body, c.value);
          match = match && value && upper(*value).find(upper(c.extra)) != std::string::npos;
        }
      }
      if (!match) continue;
      found.push_back(m.uid);
      maxModSeq = std::max(maxModSeq, m.modSeq);
    }
    out += "* SEARCH";
    for (uint32_t uid : found) out += " " + std::to_string(uid);
    // A search by MODSEQ also gets the highest mod-sequence among the messages found, and with
    // none found there is no such value.
    if (byModSeq && !found.empty()) out += " (MODSEQ " + std::to_string(maxModSeq) + ")";
    out += "\r\n" + cmd.tag + " OK Search completed\r\n";
  }
  s.Write(out);
}

// Checks the items before anything is sent, then answers message by message. The lock is free
// between messages, so the test or another connection can change the folder while the command
// runs.
void ModelServer::fetch(Session& s, const Command& cmd) {
  if (cmd.args.size() < 4) {
    s.Write(cmd.tag + " BAD Missing arguments\r\n");
    return;
  }
  std::vector<std::string> items;
  if (cmd.args[3].kind == Token::kList) {
    for (const auto& item : cmd.args[3].items) items.push_back(upper(item.text));
  } else {
    items.push_back(cmd.Word(3));
  }
  for (const auto& item : items) {
    static const std::set<std::string> kKnown = {
        "UID",         "FLAGS",
        "RFC822.SIZE", "BODY.PEEK[]",
        "BODY[]",      "RFC822",
        "ENVELOPE",    "INTERNALDATE",
        "MODSEQ",      "BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)]"};
    if (kKnown.count(item) == 0) {
      s.Write(cmd.tag + " BAD Unknown FETCH item " + item + "\r\n");
      return;
    }
  }
  std::vector<uint32_t> uids;
  bool among = false;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    among = habits_.untaggedAmongFetches;
    if (!among && !habits_.untaggedBeforeIdleContinuation) out = changesLocked(s);
    // The list of UIDs is settled here: mail that arrives later is not sent, and a message removed
    // before its turn is passed over below.
    uids = resolveLocked(selectedLocked(s), cmd.args[2].text);
  }
  if (!out.empty() && !s.Write(out)) return;
  for (size_t i = 0; i < uids.size(); ++i) {
    std::vector<std::function<void()>> run;
    out.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // At i = 0, 3, 6 and so on, lines the client did not ask for go out ahead of the message:
      // the pending changes, the message count, and the flags of message 1 without its UID. The
      // client has to tell them from its answers.
      if (among && i % 3 == 0) {
        out += changesLocked(s);
        out += "* " + std::to_string(s.view.size()) + " EXISTS\r\n";
        if (const Message* first =
                s.view.empty() ? nullptr : findLocked(selectedLocked(s), s.view.front()))
          out += "* 1 FETCH (FLAGS (" + joinFlags(first->flags) + "))\r\n";
      }
      // Looked up anew for each message, as pointers into the folder may not hold once the lock
      // has been released.
      Folder& folder = selectedLocked(s);
      Message* m = findLocked(folder, uids[i]);
      if (m != nullptr) {
        auto at = std::find(s.view.begin(), s.view.end(), m->uid);
        // Sequence numbers follow what this client has been told, not the folder. With a view of
        // 4, 7 and 9, UID 7 is number 2, and a message not yet announced gets 4, one past the
        // last.
        const size_t seq =
            at != s.view.end() ? static_cast<size_t>(at - s.view.begin()) + 1 : s.view.size() + 1;
        std::string data = "UID " + std::to_string(m->uid);
        for (const auto& item : items) {
          if (item == "UID") continue;
          if (item == "BODY[]" || item == "RFC822") {
            // BODY[] and RFC822 mark the message as read, BODY.PEEK[] does not. The mod-sequence
            // rises just when the flag is new.
            if (m->flags.insert("\\Seen").second) m->modSeq = ++folder.highestModSeq;
          }
          if (item == "FLAGS") {
            data += " FLAGS (" + joinFlags(m->flags) + ")";
          } else if (item == "RFC822.SIZE") {
            data += " RFC822.SIZE " + std::to_string(m->body.size());
          } else if (item == "ENVELOPE") {
            data += " ENVELOPE " + envelope(m->body);
          } else if (item == "INTERNALDATE") {
            data += " INTERNALDATE " + quoted(internalDateText(m->internalDate));
          } else if (item == "MODSEQ") {
            data += " MODSEQ (" + std::to_string(m->modSeq) + ")";
          } else if (item.rfind("BODY.PEEK[HEADER.FIELDS", 0) == 0) {
            const auto id = headerValue(m->body, "Message-ID");
            const std::string fields = id ? "Message-ID: " + *id + "\r\n\r\n" : "\r\n";
            data += " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(fields.size()) +
                    "}\r\n" + fields;
          } else {
            // BODY.PEEK[] is answered as BODY[]. The number in braces is the size of the body in
            // bytes, by which the client finds the end of the literal.
            data += std::string(item == "RFC822" ? " RFC822" : " BODY[]") + " {" +
                    std::to_string(m->body.size()) + "}\r\n" + m->body;
            // UIDVALIDITY is part of the key, as UIDs start again after Recreate and would
            // otherwise add to the counts of the old messages.
            ++bodyFetches_[{folder.uidValidity, m->uid}];
            ++totalBodyFetches_;
            for (auto& [count, action] : fetchHooks_) {
              if (count == totalBodyFetches_ && action) run.push_back(std::move(action));
            }
          }
        }
        out += "* " + std::to_string(seq) + " FETCH (" + data + ")\r\n";
      }
    }
    if (!out.empty() && !s.Write(out)) return;
    // The message has gone out and the lock is free, so an action can change the folder before the
    // next message is looked up.
    for (auto& action : run) action();
  }
  s.Write(cmd.tag + " OK Fetch completed\r\n");
}

void ModelServer::store(Session& s, const Command& cmd) {
  if (cmd.args.size() < 5) {
    s.Write(cmd.tag + " BAD Missing arguments\r\n");
    return;
  }
  const std::string op = cmd.Word(3);
  // For +FLAGS.SILENT the last seven characters are .SILENT. No FETCH lines are sent then, though
  // the mod-sequence still rises.
  const bool silent = op.size() > 7 && op.substr(op.size() - 7) == ".SILENT";
  // The first character decides below: +FLAGS adds, -FLAGS removes, and plain FLAGS replaces the
  // whole set.
  const char sign = op.empty() ? ' ' : op[0];
  std::set<std::string> flags;
  if (cmd.args[4].kind == Token::kList) {
    for (const auto& flag : cmd.args[4].items) flags.insert(flag.text);
  } else {
    flags.insert(cmd.args[4].text);
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!habits_.untaggedBeforeIdleContinuation) out = changesLocked(s);
    Folder& folder = selectedLocked(s);
    const std::vector<uint32_t> uids = resolveLocked(folder, cmd.args[2].text);
    // Counted ahead of the refusals, so StoreAttempts includes attempts that failed. UIDs the
    // folder does not hold are not in the list and are not counted.
    for (uint32_t uid : uids) ++stores_[{folder.uidValidity, uid}];
    if (habits_.storeRefused) {
      s.Write(out + cmd.tag + " NO [UNAVAILABLE] Temporary failure, try again later\r\n");
      return;
    }
    if (habits_.keywords != Keywords::kKept) {
      // Done before a message is touched: with kRefused a single keyword makes the whole STORE
      // fail. Otherwise the keywords are dropped, the system flags beside them are stored, and the
      // client still gets OK.
      for (auto it = flags.begin(); it != flags.end();) {
        if (isSystemFlag(*it)) {
          ++it;
        } else if (habits_.keywords == Keywords::kRefused) {
          s.Write(out + cmd.tag + " NO [CANNOT] Permission denied\r\n");
          return;
        } else {
          it = flags.erase(it);
        }
      }
    }
    for (uint32_t uid : uids) {
      // Not null, because resolveLocked gives UIDs of messages in this folder and the lock has
      // been held since.
      Message* m = findLocked(folder, uid);
      const std::set<std::string> before = m->flags;
      if (sign == '+') {
        m->flags.insert(flags.begin(), flags.end());
      } else if (sign == '-') {
        for (const auto& flag : flags) m->flags.erase(flag);
      } else {
        m->flags = flags;
      }
      // Storing what is already there leaves the mod-sequence alone, so a later search by MODSEQ
      // does not take it for a change.
      if (m->flags != before) m->modSeq = ++folder.highestModSeq;
      if (silent) continue;
      auto at = std::find(s.view.begin(), s.view.end(), uid);
      const size_t seq =
          at != s.view.end() ? static_cast<size_t>(at - s.view.begin()) + 1 : s.view.size() + 1;
      out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" +
             joinFlags(m->flags) + ")";
      if (s.condstore) out += " MODSEQ (" + std::to_string(m->modSeq) + ")";
      out += ")\r\n";
    }
  }
  s.Write(out + cmd.tag + " OK Store completed\r\n");
}

void ModelServer::append(Session& s, const Command& cmd) {
  if (cmd.args.size() < 3 || cmd.args.back().kind != Token::kString) {
    s.Write(cmd.tag + " BAD Missing message literal\r\n");
    return;
  }
  Message m;
  m.body = cmd.args.back().text;
  m.internalDate = std::chrono::system_clock::now();
  if (cmd.args.size() > 3 && cmd.args[2].kind == Token::kList) {
    for (const auto& flag : cmd.args[2].items) m.flags.insert(flag.text);
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Folder* f = folderLocked(cmd.args[1].text);
    if (f == nullptr || !f->selectable) {
      s.Write(cmd.tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
      return;
    }
    const bool inbox = f == &inboxLocked();
    uint32_t uid = 0;
    if (inbox) {
      // Taken before the message is added, so that APPENDUID can name the UID even when lateAppend
      // holds the message back.
      uid = m.uid = f->uidNext++;
    } else {
      // The origin ties together the copies of one message in several folders, and transfer
      // compares it. It is set before the copy for All Mail is made, so both carry it.
      m.origin = nextOrigin_++;
      if (habits_.gmailLabels) addLocked("[Gmail]/All Mail", m);
      uid = addLocked(cmd.args[1].text, std::move(m));
    }
    const std::string code = habits_.uidplus ? "[APPENDUID " + std::to_string(f->uidValidity) +
                                                   " " + std::to_string(uid) + "] "
                                             : "";
    if (!inbox) {
      // Added above.
    } else if (habits_.lateAppend) {
      // The client gets its OK for a message that is not in the folder yet; afterCommandLocked
      // adds it later.
      lateAppends_.push_back({std::move(m), false});
    } else {
      addLocked(std::move(m));
    }
    out = cmd.tag + " OK " + code + "Append completed\r\n";
  }
  s.Write(out);
}

void ModelServer::idle(Session& s, const Command& cmd) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // idleWorks is separate from idleAdvertised, so the server can offer IDLE and still refuse it.
    if (!habits_.idleWorks || !s.selected) {
      out = cmd.tag + " BAD Unknown command\r\n";
    } else {
      // changesLocked empties pending, so the changes go out once: ahead of the continuation with
      // this habit, otherwise right behind it.
      if (habits_.untaggedBeforeIdleContinuation) out = "* OK Still here\r\n" + changesLocked(s);
      out += "+ idling\r\n" + changesLocked(s);
      // Set under the lock that saw pending emptied, so no change falls in between: a later one
      // finds idling true and wakes this thread.
      s.idling = true;
      s.idleTag = cmd.tag;
    }
  }
  s.Write(out);
}

// The result has the meaning it has in handle: false ends the connection. The habits are copied at
// the start, so a SetHabits during the exchange does not change its rules halfway.
bool ModelServer::authenticate(Session& s, const Command& cmd) {
  const std::string mechanism = cmd.Word(1);
  std::string caps;
  std::function<bool(const std::string&, const std::string&)> accepts;
  std::string challenge, refusal;
  bool basicRefused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The blanks at both ends make whole words match, so a search for AUTH=PLAIN does not stop at
    // AUTH=PLAIN-CLIENTTOKEN. The list capabilitiesLocked puts together itself names no mechanism,
    // so AUTHENTICATE needs one set in habits_.capabilities.
    caps = " " + upper(capabilitiesLocked(false)) + " ";
    accepts = habits_.acceptsToken;
    challenge = habits_.tokenRefusedChallenge;
    refusal = habits_.tokenRefusedAnswer;
    basicRefused = habits_.basicAuthDisabled;
  }
  if (caps.find(" AUTH=" + mechanism + " ") == std::string::npos) {
    return s.Write(cmd.tag + " NO Unsupported authentication mechanism\r\n");
  }
  // The next line of the client; false when the connection ends first or
  // is to be dropped, which must not wait for the client.
  const auto reply = [&](std::string& line) {
    Session::Got got;
    while ((got = s.Next(line)) == Session::Got::kWake) {
      std::lock_guard<std::mutex> lock(mu_);
      if (s.drop) return false;
    }
    return got == Session::Got::kLine;
  };
  std::string response;
  if (cmd.args.size() > 2) {
    // The client may send its response along with the command; without one it first gets an empty
    // challenge.
    response = cmd.args[2].text;
  } else if (!s.Write("+ \r\n") || !reply(response)) {
    return false;
  }
  if (response == "*") return s.Write(cmd.tag + " BAD AUTHENTICATE aborted\r\n");
  // A single = stands for an empty response sent with the command.
  const std::string message = response == "=" ? "" : base64Decode(response);
  if (mechanism == "PLAIN") {
    // The message holds an authorisation name, the user and the password, parted by NUL
    // characters. For NUL anna NUL pw, first is 0 and second is 5, so the user is the four
    // characters from 1 on.
    const size_t first = message.find('\0');
    const size_t second = message.find('\0', first + 1);
    const std::string user = first == std::string::npos || second == std::string::npos
                                 ? ""
                                 : message.substr(first + 1, second - first - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      signIns_.push_back({mechanism, user, "", !basicRefused});
    }
    if (basicRefused) return s.Write(cmd.tag + " NO AUTHENTICATE failed.\r\n");
    s.signedIn = true;
    return s.Write(cmd.tag + " OK AUTHENTICATE completed.\r\n");
  }
  if (mechanism != "XOAUTH2" && mechanism != "OAUTHBEARER") {
    return s.Write(cmd.tag + " NO Unsupported authentication mechanism\r\n");
  }
  const bool bearer = mechanism == "OAUTHBEARER";
  const auto [user, token] = bearerOf(message, bearer);
  // Called without the lock, because the function comes from the test and may use the server
  // itself. With none set, a token that is not empty is accepted.
  const bool accepted = !token.empty() && (!accepts || accepts(user, token));
  {
    std::lock_guard<std::mutex> lock(mu_);
    signIns_.push_back({mechanism, user, token, accepted});
  }
  if (accepted) {
    s.signedIn = true;
    return s.Write(cmd.tag + " OK AUTHENTICATE completed.\r\n");
  }
  std::string answer;
  // A refused token takes one more round: the client has to answer the challenge before it gets
  // the final answer.
  if (!s.Write("+ " + challenge + "\r\n") || !reply(answer)) return false;
  // XOAUTH2 ends a refusal with an empty line, OAUTHBEARER with %x01.
  if (answer != (bearer ? "AQ==" : "")) return s.Write(cmd.tag + " BAD Invalid response\r\n");
  return s.Write(cmd.tag + " " + refusal + "\r\n");
}

void ModelServer::list(Session& s, const Command& cmd) {
  if (cmd.args.size() < 3) {
    s.Write(cmd.tag + " BAD Missing arguments\r\n");
    return;
  }
  const std::string pattern = cmd.args[2].text;
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty pattern asks for the delimiter alone. It matches no folder that has a name, so the
    // loop adds nothing.
    if (pattern.empty()) out = "* LIST (\\Noselect) \"/\" \"\"\r\n";
    for (const auto& [name, folder] : folders_) {
      // INBOX has no fixed case, so the pattern is compared in capitals; other names must fit
      // exactly.
      const bool match =
          name == "INBOX" ? matchesPattern("INBOX", upper(pattern)) : matchesPattern(name, pattern);
      if (!match) continue;
      const bool children = std::any_of(folders_.begin(), folders_.end(), [&](const auto& other) {
        // The slash keeps Archive2 from counting as a child of Archive.
        return other.first.rfind(name + "/", 0) == 0;
      });
      std::string attributes = children ? "\\HasChildren" : "\\HasNoChildren";
      if (!folder.selectable) attributes = "\\Noselect " + attributes;
      if (!folder.attributes.empty()) attributes = folder.attributes + " " + attributes;
      out += "* LIST (" + attributes + ") \"/\" " + mailboxText(name) + "\r\n";
    }
  }
  s.Write(out + cmd.tag + " OK List completed\r\n");
}

void ModelServer::create(Session& s, const Command& cmd) {
  if (cmd.args.size() < 2 || cmd.args[1].text.empty()) {
    s.Write(cmd.tag + " BAD Missing mailbox name\r\n");
    return;
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (folderLocked(cmd.args[1].text) != nullptr) {
      out = cmd.tag + " NO [ALREADYEXISTS] Mailbox already exists\r\n";
    } else {
      // The folder is made but not subscribed to; SUBSCRIBE does that, or the test's CreateFolder.
      makeFolderLocked(cmd.args[1].text);
      out = cmd.tag + " OK Create completed\r\n";
    }
  }
  s.Write(out);
}

void ModelServer::subscribe(Session& s, const Command& cmd) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Folder* f = cmd.args.size() < 2 ? nullptr : folderLocked(cmd.args[1].text);
    if (f == nullptr) {
      out = cmd.tag + " NO [NONEXISTENT] Mailbox doesn't exist\r\n";
    } else {
      f->subscribed = true;
      out = cmd.tag + " OK Subscribe completed\r\n";
    }
  }
  s.Write(out);
}

// COPY and MOVE share the copying; MOVE then takes the originals out of the selected mailbox. A
// set that fits no message is no error: the answer is OK without COPYUID.
void ModelServer::transfer(Session& s, const Command& cmd, bool move) {
  if (cmd.args.size() < 4) {
    s.Write(cmd.tag + " BAD Missing arguments\r\n");
    return;
  }
  const std::string verb = move ? "MOVE" : "COPY";
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (move && !s.selected) {
      s.Write(cmd.tag + " BAD No mailbox selected\r\n");
      return;
    }
    Folder* target = folderLocked(cmd.args[3].text);
    if (target == nullptr || !target->selectable) {
      s.Write(cmd.tag + " NO [TRYCREATE] Mailbox doesn't exist\r\n");
      return;
    }
    const std::string targetName = upper(cmd.args[3].text) == "INBOX" ? "INBOX" : cmd.args[3].text;
    Folder& source = selectedLocked(s);
    const std::vector<uint32_t> uids = resolveLocked(source, cmd.args[2].text);
    std::vector<uint32_t> sources, targets;
    for (uint32_t uid : uids) {
      // addLocked replaces the UID and mod-sequence of the copy, while body, date and origin stay
      // those of the original.
      Message copy = *findLocked(source, uid);
      copy.flags.erase("\\Recent");
      const auto held = std::find_if(target->messages.begin(), target->messages.end(),
                                     [&](const Message& m) { return m.origin == copy.origin; });
      // A Gmail label is on a message or not: a second copy adds nothing.
      const uint32_t added = habits_.gmailLabels && held != target->messages.end()
                                 ? held->uid
                                 : addLocked(targetName, std::move(copy));
      // addLocked may have moved the folder's messages, never the folders.
      sources.push_back(uid);
      // The two lists run in step, since COPYUID pairs them by position: 4,7 and 12,13 say that 4
      // became 12 and 7 became 13.
      targets.push_back(added);
      ++copies_[{source.uidValidity, uid}];
    }
    const std::string code = habits_.uidplus && !uids.empty()
                                 ? "[COPYUID " + std::to_string(target->uidValidity) + " " +
                                       uidList(sources) + " " + uidList(targets) + "] "
                                 : "";
    if (move) {
      // For MOVE the code goes out in an untagged line ahead of the EXPUNGE lines, for COPY in the
      // final answer.
      if (!code.empty()) out += "* OK " + code + "Moved\r\n";
      for (uint32_t uid : uids) {
        auto at = std::find(s.view.begin(), s.view.end(), uid);
        if (at != s.view.end()) {
          // The number counts in the view as the removals before have left it: taking the first
          // two of three messages gives EXPUNGE 1 twice.
          out += "* " + std::to_string(at - s.view.begin() + 1) + " EXPUNGE\r\n";
          s.view.erase(at);
        }
        // This session is the exception, as its client is told right here; the others with the
        // mailbox selected get the change in pending.
        removeLocked(s.mailbox, uid, &s);
      }
      out += cmd.tag + " OK MOVE completed\r\n";
    } else {
      out += cmd.tag + " OK " + code + "COPY completed\r\n";
    }
  }
  s.Write(out);
}

void ModelServer::expunge(Session& s, const Command& cmd) {
  if (cmd.args.size() < 3) {
    s.Write(cmd.tag + " BAD Missing arguments\r\n");
    return;
  }
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Folder& folder = selectedLocked(s);
    // resolveLocked returns a list of its own, so removing messages inside the loop does not
    // disturb it.
    for (uint32_t uid : resolveLocked(folder, cmd.args[2].text)) {
      // A message without \Deleted stays, even when the set names it.
      if (findLocked(folder, uid)->flags.count("\\Deleted") == 0) continue;
      auto at = std::find(s.view.begin(), s.view.end(), uid);
      if (at != s.view.end()) {
        out += "* " + std::to_string(at - s.view.begin() + 1) + " EXPUNGE\r\n";
        s.view.erase(at);
      }
      removeLocked(s.mailbox, uid, &s);
    }
  }
  s.Write(out + cmd.tag + " OK Expunge completed\r\n");
}

ModelServer::Folder& ModelServer::inboxLocked() { return folders_.at("INBOX"); }
const ModelServer::Folder& ModelServer::inboxLocked() const { return folders_.at("INBOX"); }

// Finds INBOX in any mix of capitals and small letters, other names exactly. Null when there is no
// such folder.
ModelServer::Folder* ModelServer::folderLocked(const std::string& name) {
  auto it = folders_.find(upper(name) == "INBOX" ? "INBOX" : name);
  return it == folders_.end() ? nullptr : &it->second;
}

const ModelServer::Folder* ModelServer::folderLocked(const std::string& name) const {
  // The other version changes nothing, so the cast merely lets both share one lookup.
  return const_cast<ModelServer*>(this)->folderLocked(name);
}

// Returns a folder that is already there with its messages and UIDVALIDITY as they are, so
// SetHabits can be called more than once.
ModelServer::Folder& ModelServer::makeFolderLocked(const std::string& name) {
  if (Folder* f = folderLocked(name)) return *f;
  Folder& f = folders_[name];
  f.uidValidity = nextFolderValidity_++;
  return f;
}

// Falls back to INBOX when nothing is selected or the mailbox is not found, so callers get a
// folder in either case.
ModelServer::Folder& ModelServer::selectedLocked(const Session& s) {
  Folder* f = s.selected ? folderLocked(s.mailbox) : nullptr;
  return f != nullptr ? *f : inboxLocked();
}

// The folder must exist already. The message gets the folder's next UID and mod-sequence whatever
// it held before, and the sessions that have the folder selected are told.
uint32_t ModelServer::addLocked(const std::string& name, Message message) {
  Folder& folder = *folderLocked(name);
  message.uid = folder.uidNext++;
  message.modSeq = ++folder.highestModSeq;
  const uint32_t uid = message.uid;
  // messages stays sorted by UID; the binary search in findLocked and the highest UID in
  // resolveLocked depend on it.
  auto at = std::lower_bound(folder.messages.begin(), folder.messages.end(), uid,
                             [](const Message& m, uint32_t u) { return m.uid < u; });
  folder.messages.insert(at, std::move(message));
  tellLocked(name, {true, uid});
  return uid;
}

// The variant for INBOX, where Deliver and append have taken the UID beforehand; the message keeps
// the one it brings.
void ModelServer::addLocked(Message message) {
  Folder& inbox = inboxLocked();
  if (message.origin == 0) message.origin = nextOrigin_++;
  if (habits_.gmailLabels) {
    // With labels, mail in INBOX is in All Mail too. The copy is made after the origin is set, so
    // transfer can recognise the two as one message.
    Message copy = message;
    copy.uid = 0;
    addLocked("[Gmail]/All Mail", std::move(copy));
  }
  message.modSeq = ++inbox.highestModSeq;
  const uint32_t uid = message.uid;
  // A held-back append can come in behind later mail: with UID 5 taken early and 6 already
  // delivered, the message has to go in before 6.
  auto at = std::lower_bound(inbox.messages.begin(), inbox.messages.end(), uid,
                             [](const Message& m, uint32_t u) { return m.uid < u; });
  inbox.messages.insert(at, std::move(message));
  tellLocked({true, uid});
}

// Does nothing for an unknown folder or UID. A removal raises the folder's mod-sequence too.
// except is the session that has already told its own client.
void ModelServer::removeLocked(const std::string& name, uint32_t uid, const Session* except) {
  Folder* folder = folderLocked(name);
  if (folder == nullptr) return;
  auto at = std::find_if(folder->messages.begin(), folder->messages.end(),
                         [&](const Message& m) { return m.uid == uid; });
  if (at == folder->messages.end()) return;
  folder->messages.erase(at);
  ++folder->highestModSeq;
  tellLocked(name, {false, uid}, except);
}

// Puts the change in line for the sessions that have the folder selected. Idling ones are woken to
// send it at once; the rest keep it for a later command.
void ModelServer::tellLocked(const std::string& name, const Change& change, const Session* except) {
  const std::string key = upper(name) == "INBOX" ? "INBOX" : name;
  for (auto& s : sessions_) {
    if (!s->selected || s->ended || s.get() == except || s->mailbox != key) continue;
    s->pending.push_back(change);
    if (s->idling) s->WakeUp();
  }
}

void ModelServer::tellLocked(const Change& change) { tellLocked("INBOX", change); }

// Turns pending into lines for the client and brings view up to date. The order of the changes is
// kept, as an EXPUNGE number depends on the removals before it. With a view of 4, 5 and 7,
// removing 5 and adding 9 gives EXPUNGE 2 and then EXISTS 3. The caller has to send the result,
// because pending is empty afterwards.
std::string ModelServer::changesLocked(Session& s) {
  std::string out;
  bool added = false;
  for (const Change& change : s.pending) {
    if (change.added) {
      s.view.push_back(change.uid);
      added = true;
      continue;
    }
    auto at = std::find(s.view.begin(), s.view.end(), change.uid);
    // The client has not been told of this message, so there is no number to report.
    if (at == s.view.end()) continue;
    out += "* " + std::to_string(at - s.view.begin() + 1) + " EXPUNGE\r\n";
    s.view.erase(at);
  }
  s.pending.clear();
  if (added) out += "* " + std::to_string(s.view.size()) + " EXISTS\r\n";
  return out;
}

// Null when the folder does not hold the UID. The pointer is good until messages are added to the
// folder or removed from it.
ModelServer::Message* ModelServer::findLocked(Folder& folder, uint32_t uid) {
  auto at = std::lower_bound(folder.messages.begin(), folder.messages.end(), uid,
                             [](const Message& m, uint32_t u) { return m.uid < u; });
  return at != folder.messages.end() && at->uid == uid ? &*at : nullptr;
}

ModelServer::Message* ModelServer::findLocked(uint32_t uid) {
  return findLocked(inboxLocked(), uid);
}

const ModelServer::Message* ModelServer::findLocked(uint32_t uid) const {
  return const_cast<ModelServer*>(this)->findLocked(uid);
}

std::vector<uint32_t> ModelServer::resolveLocked(const std::string& set) const {
  return resolveLocked(inboxLocked(), set);
}

// The UIDs of the folder in a set such as "4", "2:7,9" or "12:*", ascending.
// "*" is the highest UID, so "n:*" always holds it.
std::vector<uint32_t> ModelServer::resolveLocked(const Folder& folder,
                                                 const std::string& set) const {
  const std::vector<Message>& messages = folder.messages;
  const uint32_t highest = messages.empty() ? 0 : messages.back().uid;
  const auto number = [&](const std::string& text) -> uint32_t {
    if (text == "*") return highest;
    try {
      return static_cast<uint32_t>(std::stoul(text));
    } catch (const std::exception&) {
      return 0;  // not a number: matches nothing
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  size_t pos = 0;
  while (pos <= set.size()) {
    size_t comma = set.find(',', pos);
    if (comma == std::string::npos) comma = set.size();
    const std::string part = set.substr(pos, comma - pos);
    const size_t colon = part.find(':');
    uint32_t a = number(part.substr(0, colon));
    uint32_t b = colon == std::string::npos ? a : number(part.substr(colon + 1));
    // 12:* in a folder whose highest UID is 9 becomes 9 to 12 and so finds 9.
    if (a > b) std::swap(a, b);
    // 0 stands for a part that could not be read, or for * in an empty folder; such a range is
    // left out.
    if (a != 0) ranges.emplace_back(a, b);
    pos = comma + 1;
  }
  std::vector<uint32_t> out;
  // Going over the messages and not the ranges gives a UID once even where ranges overlap, as in
  // 2:7,5, and leaves out UIDs the folder does not hold.
  for (const auto& m : messages) {
    for (const auto& [a, b] : ranges) {
      if (m.uid >= a && m.uid <= b) {
        out.push_back(m.uid);
        break;
      }
    }
  }
  return out;
}

// A list set in the habits is sent word for word, so it need not agree with the other habits.
// Without one, the list is put together from them.
std::string ModelServer::capabilitiesLocked(bool signedIn) const {
  if (signedIn && !habits_.capabilitiesAfterSignIn.empty()) return habits_.capabilitiesAfterSignIn;
  if (!habits_.capabilities.empty()) return habits_.capabilities;
  std::string caps = "IMAP4rev1";
  if (habits_.idleAdvertised) caps += " IDLE";
  if (habits_.condstore) caps += " CONDSTORE";
  if (habits_.uidplus) caps += " UIDPLUS";
  return caps;
}

void ModelServer::afterCommandLocked(const std::string& text,
                                     std::vector<std::function<void()>>& run) {
  // A held-back message waits for a second command: the pass after its own APPEND arms it, and the
  // next pass, on whichever connection, adds it.
  for (auto it = lateAppends_.begin(); it != lateAppends_.end();) {
    if (!it->armed) {
      it->armed = true;
      ++it;
      continue;
    }
    addLocked(std::move(it->message));
    it = lateAppends_.erase(it);
  }
  // The actions are handed to the caller, which runs them once the lock is free.
  for (auto& [prefix, action] : commandHooks_) {
    if (action && startsWithNoCase(text, prefix)) run.push_back(std::move(action));
  }
}

// The capabilities are fixed text without CONDSTORE. Password sign-in is refused, so a client has
// to come with a token, and a STORE that holds a keyword fails.
ModelServer::Habits ModelServer::Habits::Exchange() {
  Habits h;
  h.capabilities =
      "IMAP4 IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2 SASL-IR UIDPLUS MOVE ID UNSELECT CHILDREN IDLE "
      "NAMESPACE LITERAL+";
  h.condstore = false;
  h.keywords = Keywords::kRefused;
  h.permanentFlags = "\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent";
  h.basicAuthDisabled = true;
  return h;
}

// The list of capabilities differs after sign-in: UIDPLUS, MOVE and CONDSTORE are named there
// first, so a client that needs them has to ask again. gmailLabels makes SetHabits create the
// folders below [Gmail].
ModelServer::Habits ModelServer::Habits::Gmail() {
  Habits h;
  h.capabilities =
      "IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 XYZZY SASL-IR "
      "AUTH=XOAUTH2 AUTH=PLAIN AUTH=PLAIN-CLIENTTOKEN AUTH=OAUTHBEARER";
  h.capabilitiesAfterSignIn =
      "IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 UIDPLUS "
      "COMPRESS=DEFLATE ENABLE MOVE CONDSTORE ESEARCH UTF8=ACCEPT LIST-EXTENDED LIST-STATUS "
      "LITERAL- SPECIAL-USE APPENDLIMIT=35651584";
  h.tokenRefusedChallenge =
      "eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8i"
      "fQ==";
  h.tokenRefusedAnswer = "NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)";
  h.gmailLabels = true;
  return h;
}

void ModelServer::SetHabits(const Habits& habits) {
  std::lock_guard<std::mutex> lock(mu_);
  habits_ = habits;
  if (!habits_.gmailLabels) return;
  // [Gmail] is a parent that cannot be selected. All Mail has to exist before mail comes in, as
  // addLocked copies INBOX mail there; messages already in INBOX are not copied afterwards.
  Folder& gmail = makeFolderLocked("[Gmail]");
  gmail.selectable = false;
  for (const auto& [name, use] : {std::pair<std::string, std::string>{"All Mail", "\\All"},
                                  {"Sent Mail", "\\Sent"},
                                  {"Trash", "\\Trash"}}) {
    Folder& f = makeFolderLocked("[Gmail]/" + name);
    f.attributes = use;
    f.subscribed = true;
  }
}

// Puts a message into INBOX and returns its UID. Sessions in INBOX hear of it through pending,
// idling ones at once.
uint32_t ModelServer::Deliver(const std::string& body,
                              std::chrono::system_clock::time_point internalDate) {
  std::lock_guard<std::mutex> lock(mu_);
  Message m;
  m.uid = inboxLocked().uidNext++;
  m.body = body;
  m.internalDate = internalDate;
  const uint32_t uid = m.uid;
  addLocked(std::move(m));
  return uid;
}

// Unlike UID EXPUNGE this does not ask for \Deleted; an unknown UID is ignored.
void ModelServer::Expunge(uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  removeLocked("INBOX", uid);
}

void ModelServer::CreateFolder(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  makeFolderLocked(name).subscribed = true;
}

// Empties INBOX while the old connections are down, so no client sees it half done. UIDs start at
// 1 again, and the raised UIDVALIDITY tells clients that the UIDs they remember no longer hold.
void ModelServer::Recreate(const std::function<void()>& whileDown) {
  DropConnections("Mailbox was deleted", [&] {
    {
      // Needed here, as DropConnections calls this function without the lock.
      std::lock_guard<std::mutex> lock(mu_);
      Folder& inbox = inboxLocked();
      inbox.messages.clear();
      // Appends still held back carry UIDs of the old mailbox and would otherwise turn up in the
      // new one.
      lateAppends_.clear();
      inbox.uidNext = 1;
      ++inbox.uidValidity;
    }
    if (whileDown) whileDown();
  });
}

// Ends the open connections, waits for their sessions to finish, runs whileDown and then lets new
// ones in. It must not be called from an action of OnBodyFetch or AfterCommand: those run on a
// session's thread, which would then wait for itself.
void ModelServer::DropConnections(const std::string& bye, const std::function<void()>& whileDown) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Closed before the sessions are told, so a client that connects again at once waits in serve
    // without a greeting until this method opens the door.
    doorClosed_ = true;
    for (auto& s : sessions_) {
      if (s->ended) continue;
      s->drop = true;
      s->bye = bye;
      s->WakeUp();
    }
    cv_.notify_all();
    cv_.wait(lock, [&] {
      // A session that connects during the wait has drop unset and is not waited for; it is held
      // at the door, and the two would wait for each other.
      return std::all_of(sessions_.begin(), sessions_.end(),
                         [](const auto& s) { return s->ended || !s->drop; });
    });
  }
  if (whileDown) whileDown();
  {
    std::lock_guard<std::mutex> lock(mu_);
    doorClosed_ = false;
  }
  cv_.notify_all();
}

// count is compared with the number of bodies sent from all folders since the start, not since
// this call, so an action for a number already passed does not run.
void ModelServer::OnBodyFetch(int count, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  fetchHooks_.emplace_back(count, std::move(action));
}

// The prefix is compared without regard to case with the text behind the tag, so UID STORE fits a1
// uid store 4 and so on.
void ModelServer::AfterCommand(const std::string& prefix, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mu_);
  commandHooks_.emplace_back(prefix, std::move(action));
}

uint32_t ModelServer::UIDValidity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inboxLocked().uidValidity;
}

uint32_t ModelServer::UIDNext() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inboxLocked().uidNext;
}

std::vector<uint32_t> ModelServer::UIDs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& m : inboxLocked().messages) out.push_back(m.uid);
  return out;
}

std::optional<std::vector<ModelServer::Stored>> ModelServer::Messages(
    const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Folder* f = folderLocked(folder);
  // No value means that there is no such folder, an empty list that it holds no messages.
  if (f == nullptr) return std::nullopt;
  std::vector<Stored> out;
  for (const auto& m : f->messages) {
    out.push_back({m.uid, headerValue(m.body, "Subject").value_or(""),
                   headerValue(m.body, "Message-ID").value_or(""), m.flags});
  }
  return out;
}

bool ModelServer::Subscribed(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Folder* f = folderLocked(folder);
  return f != nullptr && f->subscribed;
}

// Counts the copies made of a message in the present INBOX, by COPY and MOVE alike; uid is that of
// the original.
int ModelServer::Copies(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = copies_.find({inboxLocked().uidValidity, uid});
  return it == copies_.end() ? 0 : it->second;
}

std::vector<ModelServer::SignIn> ModelServer::SignIns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signIns_;
}

std::optional<std::set<std::string>> ModelServer::Flags(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Message* m = findLocked(uid);
  if (m == nullptr) return std::nullopt;
  return m->flags;
}

bool ModelServer::HasFlag(uint32_t uid, const std::string& flag) const {
  // Flags takes the lock itself, so it must not be held here.
  const auto flags = Flags(uid);
  return flags && flags->count(flag) > 0;
}

int ModelServer::BodyFetches(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Looks under the present UIDVALIDITY, so after Recreate the counts start at 0 again, as they do
  // in StoreAttempts and Copies.
  auto it = bodyFetches_.find({inboxLocked().uidValidity, uid});
  return it == bodyFetches_.end() ? 0 : it->second;
}

int ModelServer::StoreAttempts(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stores_.find({inboxLocked().uidValidity, uid});
  return it == stores_.end() ? 0 : it->second;
}

int ModelServer::TotalBodyFetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return totalBodyFetches_;
}

int ModelServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int ModelServer::Idling() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->idling; }));
}

// Asks ready without holding the lock, so it can call methods of the server that take it. ready is
// tried at least once, even with a timeout of 0, and the steady clock keeps changes of the system
// time out of the wait.
bool ModelServer::WaitUntil(const std::function<bool()>& ready,
                            std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testsupport
