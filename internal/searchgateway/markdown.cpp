#include "internal/searchgateway/markdown.h"

#include <gumbo.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/searchgateway/request.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::searchgateway {

HALYX_JSON_CODEC_DEFINE(WebPageImage)

std::string resolve_image_url(std::string_view raw, std::string_view base) {
  auto text = textfmt::trim_space(raw);
  if (text.empty() || text.size() > maxImageURL) return "";
  auto ref = boost::urls::parse_uri_reference(text);
  if (!ref) return "";
  boost::urls::url out;
  if (!base.empty()) {
    auto b = boost::urls::parse_uri(base);
    if (!b) return "";
    if (!boost::urls::resolve(*b, *ref, out)) return "";
  } else {
    out = *ref;
  }
  auto scheme = textfmt::ascii_lower(out.scheme());
  if ((scheme != "http" && scheme != "https") || !out.has_authority() || out.host().empty() || out.has_userinfo()) {
    return "";
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

namespace {

constexpr std::array<std::string_view, 20> boilerplateWords = {
    "nav",   "navbar", "menu",      "breadcrumb", "breadcrumbs", "cookie", "consent", "banner", "sidebar", "footer",
    "share", "social", "subscribe", "newsletter", "advert",      "ads",    "promo",   "related", "popup",  "modal"};
constexpr std::array<std::string_view, 10> decorativeImageWords = {"icon",  "logo",     "avatar",  "emoji",  "badge",
                                                                   "pixel", "tracking", "tracker", "spacer", "sprite"};
constexpr std::array<std::string_view, 19> skippedTags = {
    "nav",   "footer", "aside",  "dialog", "head", "script", "style", "noscript", "template", "iframe",
    "object", "embed", "canvas", "svg",    "form", "input",  "button", "select",  "textarea"};

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }
bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

std::string tag_of(const GumboNode* n) {
  if (!is_element(n)) return "";
  const auto& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? std::string_view(piece.data, piece.length) : std::string_view());
  auto end = name.find_first_of(" \t\n\r\f/>");
  if (end != std::string::npos) name.resize(end);
  return textfmt::ascii_lower(name);
}

const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (is_element(n)) return &n->v.element.children;
  return nullptr;
}

std::optional<std::string_view> attr(const GumboNode* n, std::string_view name) {
  if (!is_element(n)) return std::nullopt;
  const auto& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    if (textfmt::equal_fold(a->name, name)) return std::string_view(a->value);
  }
  return std::nullopt;
}
std::string attr_or(const GumboNode* n, std::string_view name) {
  auto v = attr(n, name);
  return v ? std::string(*v) : std::string();
}

// Calls visit for n and, while visit answers true, for its descendants in
// document order.
void walk(const GumboNode* n, const std::function<bool(const GumboNode*)>& visit) {
  if (!visit(n)) return;
  if (const auto* kids = children_of(n)) {
    for (unsigned i = 0; i < kids->length; ++i) walk(static_cast<const GumboNode*>(kids->data[i]), visit);
  }
}

// The pieces of a class or id value split at white space, then at "-" and "_".
bool has_word(std::string_view value, const auto& words, bool skip_punctuated) {
  std::string lower = textfmt::ascii_lower(value);
  for (auto piece : textfmt::fields(lower)) {
    if (skip_punctuated && piece.find_first_of("[]():!@/.#") != std::string_view::npos) continue;
    size_t start = 0;
    while (start <= piece.size()) {
      auto end = piece.find_first_of("-_", start);
      auto part = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      for (auto w : words) {
        if (part == w) return true;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return false;
}

bool skip_element(const GumboNode* n) {
  if (!is_element(n)) return false;
  auto tag = tag_of(n);
  for (auto t : skippedTags) {
    if (tag == t) return true;
  }
  if (tag == "math") return true;
  if (attr(n, "hidden")) return true;
  if (auto v = attr(n, "aria-hidden"); v && *v == "true") return true;
  if (auto role = attr(n, "role")) {
    for (std::string_view r : {"navigation", "banner", "contentinfo", "complementary", "dialog"}) {
      if (*role == r) return true;
    }
  }
  if (auto c = attr(n, "class"); c && has_word(*c, boilerplateWords, true)) return true;
  if (auto id = attr(n, "id"); id && has_word(*id, boilerplateWords, true)) return true;
  return false;
}

std::string text_content(const GumboNode* root) {
  std::string out;
  walk(root, [&](const GumboNode* n) {
    if (skip_element(n)) return false;
    if (is_text(n)) {
      out += n->v.text.text;
      out += ' ';
    }
    return true;
  });
  return out;
}
std::string plain_text(const GumboNode* n) { return collapse_spaces(text_content(n)); }

const GumboNode* main_content(const GumboNode* doc) {
  const GumboNode* best_article = nullptr;
  size_t best_len = 0;
  const GumboNode* main = nullptr;
  const GumboNode* body = nullptr;
  walk(doc, [&](const GumboNode* n) {
    if (!is_element(n)) return true;
    auto tag = tag_of(n);
    if (tag == "article") {
      size_t len = text_content(n).size();
      if (!best_article || len > best_len) {
        best_article = n;
        best_len = len;
      }
    } else if (!main && (tag == "main" || attr_or(n, "role") == "main")) {
      main = n;
    }
    if (!body && tag == "body") body = n;
    return true;
  });
  if (best_article && best_len >= 200) return best_article;
  if (main) return main;
  if (body) return body;
  return doc;
}

std::string page_title(const GumboNode* doc) {
  std::string title, og;
  walk(doc, [&](const GumboNode* n) {
    if (!is_element(n)) return true;
    auto tag = tag_of(n);
    if (tag == "body") return false;
    if (tag == "title" && title.empty()) {
      auto t = text_content(n);
      if (!textfmt::is_blank(t)) title = t;
    } else if (tag == "meta" && og.empty() && attr_or(n, "property") == "og:title") {
      auto content = textfmt::trimmed(attr_or(n, "content"));
      if (!content.empty()) og = content;
    }
    return true;
  });
  return collapse_spaces(title.empty() ? og : title);
}

// ---- Markdown

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Every run of three or more line feeds as `to`.
std::string squeeze_blank_lines(std::string_view s, std::string_view to) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\n') {
      size_t j = i;
      while (j < s.size() && s[j] == '\n') ++j;
      if (j - i >= 3) {
        out += to;
      } else {
        out.append(s.substr(i, j - i));
      }
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string trim_ws(std::string_view s) { return textfmt::trimmed(s); }

std::string escape_loose(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch >= 0x7F || std::strchr("\"<>\\^`{|}", ch)) {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

struct Writer {
  std::string out;
  std::string base;
  int pre = 0;
  int list_depth = 0;
  std::vector<int64_t> counters;

  void block() {
    if (out.empty() || out.ends_with("\n\n")) return;
    out += out.ends_with('\n') ? "\n" : "\n\n";
  }

  void children(const GumboNode* n) {
    if (const auto* kids = children_of(n)) {
      for (unsigned i = 0; i < kids->length; ++i) node(static_cast<const GumboNode*>(kids->data[i]));
    }
  }

  void text(std::string_view t) {
    if (pre > 0) {
      out += t;
      return;
    }
    std::string s;
    bool in_run = false;
    for (char ch : t) {
      bool space = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v' || ch == '\n';
      if (space) {
        if (!in_run) s += ' ';
        in_run = true;
      } else {
        s += ch;
        in_run = false;
      }
    }
    if (s == " " && (out.empty() || out.ends_with(' ') || out.ends_with('\n'))) return;
    out += s;
  }

  void wrap(const GumboNode* n, std::string_view mark) {
    auto t = plain_text(n);
    if (t.empty()) return;
    out += mark;
    out += t;
    out += mark;
  }

  std::string resolve(std::string_view href) {
    auto trimmed = textfmt::trim_space(href);
    if (trimmed.empty() || trimmed.starts_with('#')) return "";
    // Pages often carry spaces and other bytes an address may not hold as
    // they are: escape them before reading the address.
    std::string h = escape_loose(trimmed);
    auto ref = boost::urls::parse_uri_reference(h);
    if (!ref) return "";
    boost::urls::url dest;
    if (!base.empty()) {
      auto b = boost::urls::parse_uri(base);
      if (!b || !boost::urls::resolve(*b, *ref, dest)) return "";
    } else {
      dest = *ref;
    }
    auto scheme = textfmt::ascii_lower(dest.scheme());
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "";
    std::string s(dest.buffer());
    replace_all(s, "(", "%28");
    replace_all(s, ")", "%29");
    return s;
  }

  void link(const GumboNode* n) {
    auto t = plain_text(n);
    if (t.empty()) return;
    auto address = resolve(attr_or(n, "href"));
    if (address.empty()) {
      out += t;
      return;
    }
    replace_all(t, "]", "\\]");
    out += "[" + t + "](" + address + ")";
  }

  void blockquote(const GumboNode* n) {
    Writer inner;
    inner.base = base;
    inner.children(n);
    auto s = trim_ws(squeeze_blank_lines(inner.out, "\n\n"));
    if (s.empty()) return;
    replace_all(s, "\n", "\n> ");
    block();
    out += "> " + s;
    block();
  }

  void list(const GumboNode* n, bool ordered) {
    block();
    ++list_depth;
    int64_t counter = 0;
    if (ordered) {
      counter = 1;
      if (auto start = attr(n, "start")) {
        std::string_view s = *start;
        bool neg = s.starts_with('-');
        std::string_view d = neg || s.starts_with('+') ? s.substr(1) : s;
        if (!d.empty() && d.size() < 18 && d.find_first_not_of("0123456789") == std::string_view::npos) {
          counter = std::stoll(std::string(d)) * (neg ? -1 : 1);
        }
      }
    }
    counters.push_back(counter);
    children(n);
    counters.pop_back();
    --list_depth;
    block();
  }

  void list_item(const GumboNode* n) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    std::string indent(list_depth > 1 ? 2 * (list_depth - 1) : 0, ' ');
    std::string marker = "- ";
    if (!counters.empty() && counters.back() > 0) marker = std::to_string(counters.back()++) + ". ";
    out += indent + marker;
    Writer inner;
    inner.base = base;
    inner.list_depth = list_depth;
    inner.counters = counters;
    inner.children(n);
    auto s = trim_ws(squeeze_blank_lines(inner.out, "\n"));
    replace_all(s, "\n\n", "\n");
    replace_all(s, "\n", "\n" + indent + "  ");
    out += s + "\n";
  }

  void table(const GumboNode* n) {
    std::vector<std::vector<std::string>> rows;
    walk(n, [&](const GumboNode* e) {
      if (!is_element(e) || tag_of(e) != "tr") return true;
      std::vector<std::string> cells;
      if (const auto* kids = children_of(e)) {
        for (unsigned i = 0; i < kids->length; ++i) {
          const auto* c = static_cast<const GumboNode*>(kids->data[i]);
          auto tag = tag_of(c);
          if (tag != "td" && tag != "th") continue;
          auto t = plain_text(c);
          replace_all(t, "|", "\\|");
          cells.push_back(std::move(t));
        }
      }
      if (!cells.empty()) rows.push_back(std::move(cells));
      return false;
    });
    if (rows.empty()) return;
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    block();
    for (size_t i = 0; i < rows.size(); ++i) {
      auto& r = rows[i];
      r.resize(width);
      out += "| ";
      for (size_t k = 0; k < r.size(); ++k) {
        if (k) out += " | ";
        out += r[k];
      }
      out += " |\n";
      if (i == 0) {
        out += "|";
        for (size_t k = 0; k < width; ++k) out += " --- |";
        out += "\n";
      }
    }
    block();
  }

  void node(const GumboNode* n) {
    if (is_text(n)) {
      text(n->v.text.text);
      return;
    }
    if (!is_element(n) || skip_element(n)) return;
    auto tag = tag_of(n);
    if (tag == "a") {
      link(n);
    } else if (tag == "b" || tag == "strong") {
      wrap(n, "**");
    } else if (tag == "i" || tag == "em") {
      wrap(n, "*");
    } else if (tag == "br") {
      out += '\n';
    } else if (tag == "p" || tag == "div" || tag == "section" || tag == "article" || tag == "main" ||
               tag == "header" || tag == "figure" || tag == "figcaption" || tag == "details" || tag == "summary" ||
               tag == "address" || tag == "dl" || tag == "dt" || tag == "dd") {
      block();
      children(n);
      block();
    } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      auto t = plain_text(n);
      if (t.empty()) return;
      block();
      out += std::string(tag[1] - '0', '#') + " " + t;
      block();
    } else if (tag == "hr") {
      block();
      out += "---";
      block();
    } else if (tag == "pre") {
      block();
      out += "```\n";
      ++pre;
      children(n);
      --pre;
      out += "\n```";
      block();
    } else if (tag == "code" || tag == "kbd" || tag == "samp") {
      if (pre > 0) {
        children(n);
      } else {
        wrap(n, "`");
      }
    } else if (tag == "blockquote") {
      blockquote(n);
    } else if (tag == "ul" || tag == "ol") {
      list(n, tag == "ol");
    } else if (tag == "li") {
      list_item(n);
    } else if (tag == "table") {
      table(n);
    } else if (tag == "img") {
      // images are reported apart
    } else {
      children(n);
    }
  }
};

std::string markdown_of(const GumboNode* main, std::string_view base) {
  Writer w;
  w.base = std::string(base);
  w.children(main);
  // Trailing spaces of each line go.
  std::string lines;
  size_t start = 0;
  while (start <= w.out.size()) {
    auto end = w.out.find('\n', start);
    std::string_view line(w.out.data() + start, (end == std::string::npos ? w.out.size() : end) - start);
    while (line.ends_with(' ')) line.remove_suffix(1);
    lines += line;
    if (end == std::string::npos) break;
    lines += '\n';
    start = end + 1;
  }
  return trim_ws(squeeze_blank_lines(lines, "\n\n"));
}

int64_t image_side(std::string_view raw) {
  auto s = textfmt::trim_space(raw);
  if (s.ends_with("px")) s.remove_suffix(2);
  bool neg = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = std::stoll(std::string(s));
  return neg ? 0 : v;
}

bool decorative_image(const GumboNode* img, std::string_view address) {
  if (auto alt = attr(img, "alt"); alt && textfmt::is_blank(*alt)) return true;
  if (auto role = attr(img, "role"); role && (*role == "presentation" || *role == "none")) return true;
  std::string lower = textfmt::ascii_lower(address);
  lower = lower.substr(0, lower.find_first_of("?#"));
  if (lower.ends_with(".svg") || lower.ends_with(".ico")) return true;
  if (auto c = attr(img, "class"); c && has_word(*c, decorativeImageWords, false)) return true;
  if (auto id = attr(img, "id"); id && has_word(*id, decorativeImageWords, false)) return true;
  return false;
}

std::vector<WebPageImage> content_images(const GumboNode* main, std::string_view base) {
  std::vector<WebPageImage> out;
  walk(main, [&](const GumboNode* n) {
    if (out.size() >= maxPageImages) return false;
    if (!is_element(n)) return true;
    auto tag = tag_of(n);
    if (tag == "header" || skip_element(n)) return false;
    if (tag != "img") return true;
    auto src = textfmt::trimmed(attr_or(n, "src"));
    if (src.empty() || src.starts_with("data:")) src = textfmt::trimmed(attr_or(n, "data-src"));
    auto address = resolve_image_url(src, base);
    if (address.empty()) return true;
    for (const auto& i : out) {
      if (i.URL == address) return true;
    }
    if (decorative_image(n, address)) return true;
    auto w = image_side(attr_or(n, "width"));
    auto h = image_side(attr_or(n, "height"));
    if ((w >= 1 && w < minImageSide) || (h >= 1 && h < minImageSide)) return true;
    out.push_back({address, collapse_spaces(attr_or(n, "alt")), w, h});
    return true;
  });
  return out;
}

void page_images(const GumboNode* doc, std::string_view base, HTMLPage& page) {
  std::string icon, touch, og, twitter;
  walk(doc, [&](const GumboNode* n) {
    if (!is_element(n)) return true;
    auto tag = tag_of(n);
    if (tag == "body") return false;
    if (tag == "link") {
      auto rel = textfmt::ascii_lower(attr_or(n, "rel"));
      for (auto piece : textfmt::fields(rel)) {
        if (piece == "icon" && icon.empty()) icon = resolve_image_url(attr_or(n, "href"), base);
        if (piece == "apple-touch-icon" && touch.empty()) touch = resolve_image_url(attr_or(n, "href"), base);
      }
    } else if (tag == "meta") {
      auto property = attr(n, "property");
      std::string key = textfmt::ascii_lower(property ? *property : attr_or(n, "name"));
      auto content = attr_or(n, "content");
      if ((key == "og:image" || key == "og:image:url" || key == "og:image:secure_url") && og.empty()) {
        og = resolve_image_url(content, base);
      } else if ((key == "twitter:image" || key == "twitter:image:src") && twitter.empty()) {
        twitter = resolve_image_url(content, base);
      }
    }
    return true;
  });
  page.Image = og.empty() ? twitter : og;
  page.Favicon = icon.empty() ? touch : icon;
}

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

HTMLPage ReadHTMLPage(std::string_view source, std::string_view page_url) {
  HTMLPage page;
  std::unique_ptr<GumboOutput, OutputDeleter> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, source.data(), source.size()));
  if (!parsed || !parsed->document) return page;
  const GumboNode* doc = parsed->document;
  const GumboNode* main = main_content(doc);
  page.Title = page_title(doc);
  page_images(doc, page_url, page);
  page.Images = content_images(main, page_url);
  page.Markdown = markdown_of(main, page_url);
  return page;
}

}  // namespace halyx::searchgateway
