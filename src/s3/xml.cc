#include "s3/xml.h"

#include <expat.h>

#include <functional>

#include "base/civil_time.h"
#include "base/codec.h"

namespace {

// Element paths and texts from expat, with the limits above. Each element's
// own text is handed to `on_end` when it closes.
class XmlWalker {
 public:
  using StartFn = std::function<bool(const std::vector<std::string>& path)>;
  using EndFn = std::function<bool(const std::vector<std::string>& path, const std::string& text)>;

  XmlWalker(StartFn on_start, EndFn on_end)
      : on_start_(std::move(on_start)), on_end_(std::move(on_end)) {
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, Start, End);
    XML_SetCharacterDataHandler(parser_, Text);
    XML_SetStartDoctypeDeclHandler(parser_, Doctype);
    XML_SetEntityDeclHandler(parser_, Entity);
  }
  ~XmlWalker() { XML_ParserFree(parser_); }

  bool Feed(std::string_view data, bool last) {
    if (failed_) return false;
    if (XML_Parse(parser_, data.data(), static_cast<int>(data.size()), last) != XML_STATUS_OK) {
      failed_ = true;
    }
    return !failed_;
  }

 private:
  void Stop() {
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void Start(void* user, const XML_Char* name, const XML_Char**) {
    auto* w = static_cast<XmlWalker*>(user);
    if (w->failed_) return;
    w->path_.emplace_back(name);
    w->text_.clear();
    if (w->path_.size() > kMaxXmlDepth || !w->on_start_(w->path_)) w->Stop();
  }

  static void End(void* user, const XML_Char*) {
    auto* w = static_cast<XmlWalker*>(user);
    if (w->failed_) return;
    if (!w->on_end_(w->path_, w->text_)) return w->Stop();
    w->text_.clear();
    w->path_.pop_back();
  }

  static void Text(void* user, const XML_Char* s, int len) {
    auto* w = static_cast<XmlWalker*>(user);
    if (w->failed_) return;
    if (w->text_.size() + static_cast<size_t>(len) > kMaxXmlText) return w->Stop();
    w->text_.append(s, static_cast<size_t>(len));
  }

  static void Doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlWalker*>(user)->Stop();
  }

  static void Entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                     const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlWalker*>(user)->Stop();
  }

  XML_Parser parser_;
  StartFn on_start_;
  EndFn on_end_;
  std::vector<std::string> path_;
  std::string text_;
  bool failed_ = false;
};

bool Digits(std::string_view s, size_t pos, size_t n, int* value) {
  if (pos + n > s.size()) return false;
  *value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    *value = *value * 10 + (s[i] - '0');
  }
  return true;
}

// Stores one field of a Contents element (path [root, Contents, ...]).
bool SetField(BucketObject& o, const std::vector<std::string>& path, const std::string& text) {
  const std::string& name = path.back();
  if (path.size() == 4 && path[2] == "Owner") {
    if (name == "DisplayName") o.Owner->DisplayName = text;
    if (name == "ID") o.Owner->ID = text;
    return true;
  }
  if (path.size() != 3) return true;
  if (name == "Key") {
    o.Key = text;
  } else if (name == "ETag") {
    o.ETag = text;
  } else if (name == "StorageClass") {
    o.StorageClass = text;
  } else if (name == "LastModified") {
    UtcTime t;
    if (!ParseS3Time(text, &t)) return false;
    o.LastModified = t;
  } else if (name == "Size") {
    int64_t size;
    if (!ParseInt64(text, &size)) return false;
    o.Size = size;
  }
  return true;
}

}  // namespace

struct ListingDecoder::State {
  ListingPage page;
  XmlWalker walker{[this](const std::vector<std::string>& path) { return OnStart(path); },
                   [this](const std::vector<std::string>& path, const std::string& text) {
                     return OnEnd(path, text);
                   }};

  bool InContents(const std::vector<std::string>& path) const {
    return path.size() >= 2 && path[1] == "Contents";
  }

  bool OnStart(const std::vector<std::string>& path) {
    if (path.size() == 2 && InContents(path)) page.objects.emplace_back();
    if (path.size() == 3 && InContents(path) && path[2] == "Owner") {
      page.objects.back().Owner.emplace();
    }
    return true;
  }

  bool OnEnd(const std::vector<std::string>& path, const std::string& text) {
    if (InContents(path) && path.size() >= 3) return SetField(page.objects.back(), path, text);
    if (path.size() != 2) return true;
    if (path[1] == "NextMarker") page.next_marker = text;
    if (path[1] == "IsTruncated") {
      if (text != "true" && text != "false") return false;
      page.truncated = text == "true";
    }
    return true;
  }
};

ListingDecoder::ListingDecoder() : state_(std::make_unique<State>()) {}
ListingDecoder::~ListingDecoder() = default;

bool ListingDecoder::Feed(std::string_view data) { return state_->walker.Feed(data, false); }

bool ListingDecoder::Finish(ListingPage* page) {
  if (!state_->walker.Feed({}, true)) return false;
  *page = std::move(state_->page);
  return true;
}

bool DecodeErrorDocument(std::string_view body, ErrorDocument* doc) {
  XmlWalker walker([](const std::vector<std::string>&) { return true; },
                   [doc](const std::vector<std::string>& path, const std::string& text) {
                     if (path.size() == 2 && path[1] == "Code") doc->code = text;
                     if (path.size() == 2 && path[1] == "Message") doc->message = text;
                     if (path.size() == 2 && path[1] == "ServerTime") doc->server_time = text;
                     if (path.size() == 2 && path[1] == "Region") doc->region = text;
                     if (path.size() == 2 && path[1] == "Endpoint") doc->endpoint = text;
                     return true;
                   });
  return walker.Feed(body, true);
}

bool ParseS3Time(std::string_view s, UtcTime* time) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    const size_t first = ++pos;
    int32_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) {
      nanos += (s[pos] - '0') * scale;
    }
    if (pos == first) return false;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return false;
  time->seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  time->nanos = nanos;
  return true;
}
