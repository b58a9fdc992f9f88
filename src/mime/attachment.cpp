/*
 * Parses a raw message with GMime, fills the header summary and hands each candidate leaf part,
 * decoded, to the callback. Walk keeps the parts still to visit on its own stack; describe reads a
 * leaf's headers with this module's own parsers, and visit decides whether to check, read or pass
 * it on. Structural faults are noted by a callback during parsing but returned only after the
 * walk, so the callback may have received parts of a message for which Walk then returns an error.
 * The GMimeObject pointers are borrowed from the parsed message, which stays alive until Walk
 * returns.
 */
#include "mime/attachment.h"

#include <gmime/gmime.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_handle.h"
#include "mime/candidate_rule.h"
#include "mime/charset.h"
#include "mime/gmime_init.h"
#include "mime/header_decode.h"
#include "mime/media_type.h"

namespace mime {

namespace {

template <typename T>
using GobjectPtr = base::UniqueHandle<T, g_object_unref>;

// Faults GMime works around silently that must fail the walk: the message
// is not what it claims to be, and what follows the fault cannot be trusted.
struct StructureFaults {
  base::Error first;

  // Static because GMime calls it as a C callback; self is the StructureFaults that Walk
  // registered. Only the first fault is kept, and other warnings are ignored.
  static void Record(gint64, GMimeParserWarning code, const gchar*, gpointer self) {
    auto* faults = static_cast<StructureFaults*>(self);
    if (faults->first) return;
    switch (code) {
      case GMIME_WARN_TRUNCATED_MESSAGE:
        faults->first =
            base::Error::New("mime: message truncated: a header or a multipart is not closed");
        break;
      case GMIME_CRIT_NESTING_OVERFLOW:
        faults->first = base::Error::New("multipart: parts nested too deeply");
        break;
      case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
        faults->first = base::Error::New("multipart: no boundary");
        break;
      default:
        break;
    }
  }
};

// A header field of the object as one line, or nothing when it is missing.
// Lookups ignore letter case and take the first field of the name.
std::optional<std::string> headerField(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return std::nullopt;
  GMimeHeader* header = g_mime_header_list_get_header(headers, name);
  if (header == nullptr) return std::nullopt;
  // The raw value is taken so that unfolding and decoding are done by this module, with its own
  // rules for broken words.
  const char* raw = g_mime_header_get_raw_value(header);
  return UnfoldHeader(raw == nullptr ? "" : raw);
}

// One leaf part as the walk sees it.
struct Leaf {
  GMimeObject* object;
  MediaType contentType;
  MediaType disposition;
  std::string fileName;
};

Leaf describe(GMimeObject* object) {
  Leaf part{object,
            ParseMediaType(headerField(object, "Content-Type").value_or("")),
            ParseMediaType(headerField(object, "Content-Disposition").value_or("")),
            {}};
  // A missing or unreadable Content-Type counts as text/plain, the default in RFC 2045. It then
  // has no parameters either, so no charset is assumed.
  if (part.contentType.type.empty()) part.contentType.type = "text/plain";
  part.fileName = PartFileName(part.contentType, part.disposition);
  return part;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// ParseMediaType has already lowered the case.
bool isText(const Leaf& part) { return part.contentType.type.rfind("text/", 0) == 0; }

std::string declaredCharset(const Leaf& part) {
  auto it = part.contentType.params.find("charset");
  return it == part.contentType.params.end() ? std::string() : it->second;
}

// GMime reads an unknown transfer encoding as none and an unknown charset
// as bytes; both are errors here, as the part cannot be decoded faithfully.
base::Error checkDecodable(const Leaf& part) {
  if (auto encoding = headerField(part.object, "Content-Transfer-Encoding")) {
    // An empty field is treated like a missing one.
    if (!encoding->empty() &&
        g_mime_content_encoding_from_string(encoding->c_str()) == GMIME_CONTENT_ENCODING_DEFAULT) {
      return base::Errorf("unsupported transfer encoding {}", base::Quote(*encoding));
    }
  }
  // The charset matters only for text, as readBody converts nothing else; an odd charset on a PDF
  // is no error.
  if (isText(part)) {
    std::string charset = declaredCharset(part);
    if (!charset.empty() && !KnownCharset(charset)) {
      return base::Errorf("unsupported charset {}", base::Quote(charset));
    }
  }
  return {};
}

// Writes the part into a memory stream and copies the bytes out. An ordinary part is written with
// its transfer encoding undone, an attached message as a whole with its headers. Text with a
// declared charset is then converted to UTF-8; everything else is returned as bytes.
base::Result<std::string> readBody(const Leaf& part) {
  GobjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (GMIME_IS_PART(part.object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part.object));
    if (content != nullptr && g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) {
      return base::Error::New("read part body");
    }
  } else if (GMIME_IS_MESSAGE_PART(part.object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object));
    if (inner != nullptr &&
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get()) < 0) {
      return base::Error::New("read part body");
    }
  }
  // The byte array belongs to the stream, so the body is copied before out releases it.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  std::string body(reinterpret_cast<const char*>(bytes->data), bytes->len);
  std::string charset = declaredCharset(part);
  if (!isText(part) || charset.empty()) return body;
  return ConvertToUTF8(charset, body);
}

base::Error visit(const Leaf& part, const AttachmentFunc& onCandidate) {
  // Comes before the candidate test, so an undecodable leaf fails the walk even if nobody would
  // have read it.
  if (auto err = checkDecodable(part)) return err;
  const std::string& type = part.contentType.type;
  const bool candidate = IsCandidate(type, part.fileName);
  // A part that is neither a candidate nor declared an attachment, such as the plain text of a
  // mail, is passed over unread.
  if (!candidate && part.disposition.type != "attachment") return {};

  auto body = readBody(part);
  if (!body.Ok()) return body.Err();
  // A declared attachment that is no candidate, say a PNG image, has been read only so that a read
  // error ends the walk; its content is dropped.
  if (!candidate) return {};
  return onCandidate(part.fileName, type, *body);
}

}  // namespace

base::Error Walk(std::string_view message, HeaderSummary* summary,
                 const AttachmentFunc& onCandidate) {
  EnsureGMime();
  GobjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  GobjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  const base::UniqueHandle<GMimeParserOptions, g_mime_parser_options_free> options(
      g_mime_parser_options_new());
  StructureFaults faults;
  // Must be set before the message is constructed, since the faults are reported while parsing.
  g_mime_parser_options_set_warning_callback(options.get(), StructureFaults::Record, &faults);
  GobjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!parsed) return base::Error::New("mime: cannot read message header");

  GMimeObject* top = g_mime_message_get_mime_part(parsed.get());
  // A message without multipart is checked before the summary is filled, so this error leaves the
  // summary untouched. Leaves inside a multipart are checked later, in visit.
  if (top != nullptr && !GMIME_IS_MULTIPART(top)) {
    if (auto err = checkDecodable(describe(top))) return err;
  }

  if (summary != nullptr) {
    GMimeObject* headers = GMIME_OBJECT(parsed.get());
    // Only From and Subject have encoded words decoded; the other fields are merely unfolded.
    summary->from = DecodeHeader(headerField(headers, "From").value_or(""));
    summary->subject = DecodeHeader(headerField(headers, "Subject").value_or(""));
    summary->date = headerField(headers, "Date").value_or("");
    summary->messageID =
        std::string(base::TrimSpace(headerField(headers, "Message-ID").value_or("")));
    summary->infoMark = headerField(headers, kInfoMarkField).value_or("");
  }

  // Depth first in document order, without recursion: nesting depth is the
  // sender's choice.
  std::vector<GMimeObject*> pending;
  if (top != nullptr) pending.push_back(top);
  while (!pending.empty()) {
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      auto* multipart = GMIME_MULTIPART(object);
      // Children are pushed last to first because the stack hands back the newest entry: for parts
      // 0, 1, 2 the pushes are 2, 1, 0 and part 0 is visited first, with all it contains, before
      // part 1.
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        pending.push_back(g_mime_multipart_get_part(multipart, i));
      }
      continue;
    }
    if (auto err = visit(describe(object), onCandidate)) return err;
  }
  // Empty when parsing met none of the recorded faults, which makes the walk a success.
  return faults.first;
}

}  // namespace mime
