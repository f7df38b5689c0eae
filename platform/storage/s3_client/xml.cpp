/*
 * Translates between the XML of S3 answers and plain structs, and writes the body that completes a
 * multipart upload. Each reader parses into a local document, checks or reads the root element,
 * and copies the wanted texts out before the document is destroyed. The list and initiate readers
 * report a failure as an error text, while parse_error and root_name turn unreadable input into an
 * empty result.
 */
#include "platform/storage/s3_client/xml.hpp"

#include <ctime>
#include <sstream>

#include <pugixml.hpp>

namespace platform::storage::s3_client {

namespace {

common::Result<void, std::string> load(pugi::xml_document& doc, std::string_view xml) {
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) return common::Err(std::string("unreadable XML answer: ") + result.description());
  return {};
}

// Keeps absent and empty apart: a missing element gives nullopt, an element without text gives an
// empty string.
std::optional<std::string> text_of(const pugi::xml_node& parent, const char* name) {
  auto child = parent.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

}  // namespace

std::optional<std::int64_t> parse_iso8601(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not guarantee.
  std::string s(text);
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // Parsing ends at the seconds, so a tail such as ".000Z" is not examined. timegm reads the
  // fields as UTC whatever the local time zone: "2024-01-01T00:00:00.000Z" gives 1704067200.
  return static_cast<std::int64_t>(::timegm(&tm));
}

common::Result<ListPage, std::string> parse_list_objects_v2(std::string_view xml) {
  pugi::xml_document doc;
  BRISENDAL_TRY_VOID(load(doc, xml));
  auto root = doc.child("ListBucketResult");
  if (!root) return common::Err("unexpected answer: no ListBucketResult");
  ListPage page;
  // A missing element yields a null pugixml handle, whose text reads as false, so the page then
  // counts as the last.
  page.is_truncated = root.child("IsTruncated").text().as_bool();
  page.next_continuation_token = text_of(root, "NextContinuationToken");
  for (auto c : root.children("Contents")) {
    ListEntry e;
    e.key = text_of(c, "Key");
    if (auto lm = text_of(c, "LastModified")) e.last_modified = parse_iso8601(*lm);
    // The check keeps an absent size as nullopt; without it, as_ullong would report 0.
    if (auto size = c.child("Size")) e.size = size.text().as_ullong();
    e.etag = text_of(c, "ETag");
    page.contents.push_back(std::move(e));
  }
  return page;
}

common::Result<std::optional<std::string>, std::string> parse_initiate_multipart(std::string_view xml) {
  pugi::xml_document doc;
  BRISENDAL_TRY_VOID(load(doc, xml));
  auto root = doc.child("InitiateMultipartUploadResult");
  if (!root) return common::Err("unexpected answer: no InitiateMultipartUploadResult");
  auto id = text_of(root, "UploadId");
  // An empty id is treated like a missing one, so a caller has a single case to test before
  // uploading parts.
  if (id && id->empty()) id.reset();
  return id;
}

std::optional<ErrorDocument> parse_error(std::string_view xml) {
  pugi::xml_document doc;
  // The body of a failed request need not be XML, so a parse failure only means there is no error
  // document.
  if (!load(doc, xml).ok()) return std::nullopt;
  auto root = doc.child("Error");
  if (!root) return std::nullopt;
  return ErrorDocument{text_of(root, "Code").value_or(""), text_of(root, "Message").value_or("")};
}

std::string root_name(std::string_view xml) {
  pugi::xml_document doc;
  if (!load(doc, xml).ok()) return {};
  return doc.document_element().name();
}

// Parts are written in the order given, with no sorting here; put_stream supplies them in
// ascending order because it numbers them as it sends.
std::string complete_multipart_body(const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    part.append_child("ETag").text().set(p.etag.c_str());
    part.append_child("PartNumber").text().set(p.part_number);
  }
  std::ostringstream out;
  // Raw format adds no indentation or line breaks between elements.
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace platform::storage::s3_client
