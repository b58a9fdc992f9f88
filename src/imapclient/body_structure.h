#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "imapclient/response_args.h"
#include "imapclient/types.h"

namespace imapclient {

// How deeply parts and extension lists may nest in a BODYSTRUCTURE answer.
// Real messages stay far below it; a deeper answer is refused rather than
// followed, so that a hostile message cannot exhaust the stack.
inline constexpr int kMaxStructureDepth = 32;

// One attribute/value pair of a parameter list, as the server sent it:
// neither RFC 2231 pieces nor RFC 2047 encoded words are decoded.
struct BodyParam {
  std::string attribute;
  std::string value;
};

// The Content-Disposition the server reports for a part.
struct BodyDisposition {
  std::string kind;  // "attachment", "inline", ... as sent
  std::vector<BodyParam> params;
};

// One address of an envelope; NIL fields are empty optionals.
struct EnvelopeAddress {
  std::optional<std::string> name;
  std::optional<std::string> route;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
};

// The envelope the server reports for an attached message.
struct BodyEnvelope {
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::vector<EnvelopeAddress> from;
  std::vector<EnvelopeAddress> sender;
  std::vector<EnvelopeAddress> replyTo;
  std::vector<EnvelopeAddress> to;
  std::vector<EnvelopeAddress> cc;
  std::vector<EnvelopeAddress> bcc;
  std::optional<std::string> inReplyTo;
  std::optional<std::string> messageID;
};

// One part of a message as the server describes it in BODYSTRUCTURE.
// Strings keep the letter case the server sent.
struct BodyStructure {
  enum class Kind {
    kBasic,      // any single part that is neither text nor an attached message
    kText,       // text/*: carries a line count
    kMessage,    // message/rfc822 or message/global: envelope and nested body
    kMultipart,  // multipart/*: the children in `parts`
  };
  Kind kind = Kind::kBasic;
  std::string type;  // "multipart" for multiparts, whose answer omits it
  std::string subtype;
  std::vector<BodyParam> params;  // Content-Type parameters

  // Single parts only.
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::string encoding;
  uint64_t octets = 0;
  uint64_t lines = 0;  // text and message parts
  std::optional<std::string> md5;

  // Extension data. A server may stop sending it after any field, so
  // whether the disposition was sent is kept apart from its value: an
  // absent disposition says nothing about the part's file name.
  bool dispositionSent = false;
  std::optional<BodyDisposition> disposition;  // NIL: the part has none
  std::vector<std::string> languages;
  std::optional<std::string> location;

  std::optional<BodyEnvelope> envelope;  // message parts
  // Multipart: its children in order. Message: one element, the body of
  // the attached message.
  std::vector<BodyStructure> parts;
};

// Parses a BODYSTRUCTURE value: the parenthesised list that follows
// "BODYSTRUCTURE " in a FETCH response, and nothing after it. A string may
// come quoted or as a literal; a literal is "{n}" CRLF and n bytes, as the
// server sent it (see ReadWholeResponse). Anything that does not follow the
// IMAP grammar exactly is an error, never a guess: a wrong answer could rule
// out a message that carries an invoice.
base::Result<BodyStructure> ParseBodyStructure(std::string_view text);
// The same, of the list value after BODYSTRUCTURE in a response already read.
base::Result<BodyStructure> ReadBodyStructure(const ResponseArg& list);

// What one untagged FETCH response says about a message's structure.
struct StructureFetch {
  uint32_t sequence = 0;
  std::optional<UID> uid;
  // Absent when the response carries none, e.g. an unsolicited FLAGS update.
  std::optional<BodyStructure> structure;
};

// Parses a whole untagged FETCH response ("* 3 FETCH (UID 9 BODYSTRUCTURE
// (...))") with its literals in place, as ReadWholeResponse returns it. It
// may carry UID, BODYSTRUCTURE, FLAGS and MODSEQ, each once; any other item
// is an error, as is anything malformed.
base::Result<StructureFetch> ParseStructureFetch(std::string_view response);

// What one untagged FETCH response says about sections of a message.
struct SectionFetch {
  uint32_t sequence = 0;
  std::optional<UID> uid;
  // Each BODY[section] item by its section in upper case ("HEADER",
  // "1.MIME"), its text as sent; NIL gives an empty text.
  std::map<std::string, std::string> sections;
};

// Parses a whole untagged FETCH response with BODY[section] items
// ("* 3 FETCH (UID 9 BODY[1.MIME] {24}\r\n...)"), each section at most once,
// an origin ("BODY[1]<0>") allowed, besides UID, FLAGS and MODSEQ; anything
// else, BODYSTRUCTURE included, is an error, as is anything malformed.
base::Result<SectionFetch> ParseSectionFetch(std::string_view response);

}  // namespace imapclient
