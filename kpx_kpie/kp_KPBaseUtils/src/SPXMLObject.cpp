/*
 * Answers questions about one XML document held as wide text by scanning it for tags instead of
 * building a tree. find_start_tag and find_element locate elements by exact name, find_elements
 * walks them from end to end, and the member functions cut substrings out of text_ with part. The
 * child lookups count nesting depth through tag_kind and markup_end. EscapeXML and UnescapeXML
 * share the kEntities and kEntityChars tables by index. FindParsedElement and FilterXMLByXPath
 * instead parse the text with libxml2 through parse_document and serialise the nodes they pick.
 */
#include "SPXMLObject.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "SPModuleFile.h"
#include "SPUtilities.h"

namespace {

using Text = std::wstring_view;
constexpr size_t npos = Text::npos;

// A start tag found in the scanned text; its offsets index that one string only.
struct Tag {
    size_t begin;  // at "<"
    size_t end;    // one past ">"
    bool empty;    // ends in "/>"
};

// Offsets of a whole element [begin, end) and of its content [value_begin, value_end); for <N/>
// the content range is empty and sits at end.
struct Element {
    size_t begin;
    size_t end;
    size_t value_begin;
    size_t value_end;
};

// The name of the tag whose "<" is at `lt`.
Text tag_name(Text text, size_t lt) {
    const size_t start = lt + 1;
    // With no space, '/' or '>' after the name, the name runs to the end of the text: "<abc d" at
    // lt 0 gives start 1, stop 4, name "abc".
    return text.substr(start, std::min(text.find_first_of(L" />", start), text.size()) - start);
}

std::optional<Tag> find_start_tag(Text text, Text name, size_t from) {
    if (name.empty()) return std::nullopt;
    const std::wstring open = L"<" + std::wstring(name);
    // Each "<name" hit is only a candidate, since "<names>" also starts with "<name"; tag_name
    // confirms the exact name.
    for (size_t at = text.find(open, from); at != npos; at = text.find(open, at)) {
        const size_t gt = text.find(L'>', at);
        // With no '>' after this candidate, no later candidate can have one either, so the search
        // ends.
        if (gt == npos) return std::nullopt;
        if (tag_name(text, at) == name) return Tag{at, gt + 1, text[gt - 1] == L'/'};
        at = gt + 1;  // a longer name that merely begins with `name`
    }
    return std::nullopt;
}

std::optional<Element> find_element(Text text, Text name, size_t from) {
    const std::optional<Tag> tag = find_start_tag(text, name, from);
    if (!tag) return std::nullopt;
    // A tag ending in "/>" has no close tag, so the value range collapses to the point just after
    // "/>".
    if (tag->empty) return Element{tag->begin, tag->end, tag->end, tag->end};
    const std::wstring close = L"</" + std::wstring(name) + L">";
    // The first "</name>" after the start tag closes it: in <a><a></a></a> the outer element ends
    // at the inner close tag.
    const size_t at = text.find(close, tag->end);
    // An unclosed start tag is no element at all, so find_elements stops here and reports nothing
    // after it.
    if (at == npos) return std::nullopt;
    return Element{tag->begin, at + close.size(), tag->end, at};
}

std::vector<Element> find_elements(Text text, Text name) {
    std::vector<Element> found;
    // The search resumes at the end of the previous element, so elements nested in a found one are
    // never reported and results never overlap.
    for (auto element = find_element(text, name, 0); element;
         element = find_element(text, name, element->end))
        found.push_back(*element);
    return found;
}

SPUString part(Text text, size_t begin, size_t end) {
    return SPUString(std::wstring(text.substr(begin, end - begin)));
}

enum class TagKind { Open, Close, Neutral };

// Close tags "</", neutral "<?", "<!" and "<N/>", the rest opens a level.
TagKind tag_kind(Text text, size_t lt, size_t gt) {
    // gt was found at or after lt, and text[lt] is '<', so lt + 1 is at most gt and always
    // readable.
    const wchar_t second = text[lt + 1];
    if (second == L'/') return TagKind::Close;
    // Neutral markup changes no depth: declarations, comments, processing instructions and
    // self-closing tags such as <br/>.
    if (second == L'?' || second == L'!' || text[gt - 1] == L'/') return TagKind::Neutral;
    return TagKind::Open;
}

// The ">" that ends the markup starting at `lt`: a comment runs to its "-->", so tags inside
// it count for nothing; npos when it never ends.
size_t markup_end(Text text, size_t lt) {
    if (lt == npos) return npos;
    // A comment may hold '<' and '>' freely, so it ends only at "-->"; close + 2 is the position
    // of its '>'.
    if (text.substr(lt).starts_with(L"<!--")) {
        const size_t close = text.find(L"-->", lt + 4);
        return close == npos ? npos : close + 2;
    }
    return text.find(L'>', lt);
}

// One past the ">" of the close tag that balances an open tag ending just before `from`.
size_t balanced_end(Text text, size_t from) {
    // depth starts at 1 for the tag already open. After <a>, the text "<b/><c></c></a>" goes: <b/>
    // neutral, <c> to 2, </c> to 1, </a> to 0, and the end of </a> is returned.
    for (int depth = 1;;) {
        const size_t lt = text.find(L'<', from);
        const size_t gt = markup_end(text, lt);
        // Running out of markup before depth reaches 0 gives npos, which callers treat as no
        // match.
        if (gt == npos) return npos;
        const TagKind kind = tag_kind(text, lt, gt);
        // Close tags are counted, not matched by name.
        if (kind == TagKind::Close && --depth == 0) return gt + 1;
        if (kind == TagKind::Open) ++depth;
        from = gt + 1;
    }
}

bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The value of an attribute in an element's start tag.
std::optional<SPUString> attribute_value(Text element, Text attribute) {
    // Only the start tag is searched, so attributes of nested elements never match; with no '>'
    // the whole text is used.
    const Text tag = element.substr(0, element.find(L'>'));
    if (attribute.empty()) return std::nullopt;
    for (size_t at = tag.find(attribute); at != npos; at = tag.find(attribute, at + 1)) {
        const size_t equals =
            std::min(tag.find_first_not_of(L" \t\r\n", at + attribute.size()), tag.size());
        // The name must follow a blank and be followed, after optional blanks, by '='. In <N
        // xid="1" id="2"> the hit inside xid is rejected (preceded by 'x') and the next hit gives
        // "2".
        if (at == 0 || !is_blank(tag[at - 1]) || equals == tag.size() || tag[equals] != L'=')
            continue;
        // The value starts at the first double quote after '='; with no double quote left in the
        // tag the attribute counts as absent.
        const size_t open = tag.find(L'"', equals);
        if (open == npos) return std::nullopt;
        const size_t close = tag.find(L'"', open + 1);
        Text value = tag.substr(open + 1, close == npos ? npos : close - open - 1);
        // An unclosed value runs to the end of the tag: for <N a="x/> the tag is <N a="x/, the
        // value x/, and dropping the '/' gives "x".
        if (close == npos && value.ends_with(L'/')) value.remove_suffix(1);
        return SPUString(std::wstring(value));
    }
    return std::nullopt;
}

SPUString wide(const SPString& narrow) {
    return SPUString(narrow);
}
SPString narrow(const SPUString& text) {
    return SPString(text.c_str());
}

// Entries pair by index: kEntities[k] stands for kEntityChars[k]. Both EscapeXML and UnescapeXML
// rely on this order.
constexpr std::array<Text, 5> kEntities = {L"&amp;", L"&lt;", L"&gt;", L"&quot;", L"&apos;"};
constexpr std::array<wchar_t, 5> kEntityChars = {L'&', L'<', L'>', L'"', L'\''};

// The entity that starts at `at`, as an index into kEntities.
std::optional<size_t> entity_at(Text text, size_t at) {
    // None of the five entities is a prefix of another, so the order of the loop does not change
    // which one matches.
    for (size_t k = 0; k < kEntities.size(); ++k)
        if (text.substr(at).starts_with(kEntities[k])) return k;
    return std::nullopt;
}

}  // namespace

SPNameValue::SPNameValue(const SPString& name, const SPString& value)
    : name_(name), value_(UnescapeXML(SPUString(value))) {}

void SPNameValue::SetValue(const SPUString& value) {
    value_ = UnescapeXML(value);
}

SPUString SPNameValue::GetAttributeText() const {
    // An empty name or value yields no attribute text, so BuildElement leaves that attribute out.
    if (name_.empty() || value_.empty()) return SPUString();
    return SPUString(L" " + wide(name_) + L"=\"" + EscapeXML(value_) + L"\" ");
}

SPXMLObject& SPXMLObject::operator=(const SPUString& text) {
    text_ = text;
    return *this;
}

SPXMLObject& SPXMLObject::operator=(const std::string& text) {
    text_ = text;
    return *this;
}

void SPXMLObject::LoadFile(const SPString& path) {
    text_ = SPModuleFile(path).GetText();
}

SPUString SPXMLObject::GetElement(const SPUString& name) const {
    const std::optional<Element> element = find_element(text_, name, 0);
    // A found element includes its tags and is never empty, so empty text means no match.
    return element ? part(text_, element->begin, element->end) : SPUString();
}

std::vector<SPUString> SPXMLObject::GetElements(const SPUString& name) const {
    std::vector<SPUString> texts;
    for (const Element& element : find_elements(text_, name))
        texts.push_back(part(text_, element.begin, element.end));
    return texts;
}

SPUString SPXMLObject::GetElementValue(const SPUString& name) const {
    const std::optional<Element> element = find_element(text_, name, 0);
    // For <N/> the value range is empty, so an empty element and a missing one both give empty
    // text.
    return element ? part(text_, element->value_begin, element->value_end) : SPUString();
}

SPUString SPXMLObject::GetTagName(const SPUString& text) {
    // A processing instruction is skipped by setting lt to its '>': in <?xml version="1.0"?><root
    // a="1"> the result is "root".
    for (size_t lt = text.find(L'<'); lt != npos; lt = text.find(L'<', lt + 1)) {
        const size_t gt = text.find(L'>', lt);
        if (gt == npos) break;
        // Spaces after '<' are skipped; start is capped at gt, so a tag holding only spaces gives
        // an empty name.
        const size_t start = std::min(text.find_first_not_of(L' ', lt + 1), gt);
        if (text[start] == L'?') {
            lt = gt;
            continue;
        }
        // tag_name reads from one past its second argument, hence start - 1: "< item>" gives
        // "item".
        return SPUString(std::wstring(tag_name(text, start - 1)));
    }
    return SPUString();
}

std::vector<SPUString> SPXMLObject::GetChildElements(const SPUString& element,
                                                     const SPUString& name) {
    std::vector<SPUString> children;
    const Text text(element);
    // Children are searched only after the element's own start tag; text without '>' has no
    // children.
    size_t from = text.find(L'>');
    for (from = from == npos ? npos : from + 1; from != npos;) {
        const size_t lt = text.find(L'<', from);
        const size_t gt = markup_end(text, lt);
        if (gt == npos) break;
        const TagKind kind = tag_kind(text, lt, gt);
        // The first close tag met at depth zero ends the scan, so nothing after it is looked at.
        if (kind == TagKind::Close) break;  // the element's own close tag
        // An open child is skipped whole through balanced_end, so same-named grandchildren are
        // never returned; neutral markup covers only itself.
        const size_t end = kind == TagKind::Open ? balanced_end(text, gt + 1) : gt + 1;
        if (end == npos) break;
        // In <r><c/><d><c/></d><c>x</c></r>, asking for "c" gives "<c/>" and "<c>x</c>" but not
        // the <c/> inside <d>.
        if (tag_name(text, lt) == Text(name)) children.push_back(part(text, lt, end));
        from = end;
    }
    return children;
}

std::vector<SPUString> SPXMLObject::GetAttributeValues(const SPUString& element,
                                                       const SPUString& attribute) const {
    std::vector<SPUString> values;
    // Elements without the attribute add nothing, so there can be fewer values than elements.
    for (const Element& found : find_elements(text_, element)) {
        const Text text = Text(text_).substr(found.begin, found.end - found.begin);
        if (std::optional<SPUString> value = attribute_value(text, attribute))
            values.push_back(*value);
    }
    return values;
}

SPUString SPXMLObject::GetAttributeValue(const SPUString& element,
                                         const SPUString& attribute) const {
    std::vector<SPUString> values = GetAttributeValues(element, attribute);
    return values.empty() ? SPUString() : values.front();
}

SPString SPXMLObject::GetAttributeValue(const SPString& element, const SPString& attribute) const {
    // The names are widened, the value is found by the wide overload, and the result is narrowed
    // back.
    return narrow(GetAttributeValue(wide(element), wide(attribute)));
}

int SPXMLObject::GetAttributeInt(const SPUString& element, const SPUString& attribute) const {
    // The wide overloads narrow their names and go through the SPString path, so both parse the
    // same narrowed value.
    return GetAttributeInt(narrow(element), narrow(attribute));
}

int SPXMLObject::GetAttributeInt(const SPString& element, const SPString& attribute) const {
    // strtol reads a leading decimal number and gives 0 when there is none: "12px" gives 12 and
    // "0x1F" gives 0.
    const long value = std::strtol(GetAttributeValue(element, attribute).c_str(), nullptr, 10);
    // long may be wider than int, so the value is clamped rather than wrapped: a 64-bit long
    // holding 99999999999 gives INT_MAX.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

float SPXMLObject::GetAttributeFloat(const SPUString& element, const SPUString& attribute) const {
    return GetAttributeFloat(narrow(element), narrow(attribute));
}

float SPXMLObject::GetAttributeFloat(const SPString& element, const SPString& attribute) const {
    // strtod reads a leading floating-point number under the current C locale ("1.5", "1e3"); the
    // double is then narrowed to float.
    return static_cast<float>(std::strtod(GetAttributeValue(element, attribute).c_str(), nullptr));
}

std::vector<SPUString> SPXMLObject::GetAttributeValuesWhere(const SPUString& element,
                                                            const SPUString& key,
                                                            const SPUString& value,
                                                            const SPUString& wanted) const {
    std::vector<SPUString> values;
    for (const Element& found : find_elements(text_, element)) {
        const Text text = Text(text_).substr(found.begin, found.end - found.begin);
        const std::optional<SPUString> key_value = attribute_value(text, key);
        // Elements without the key, or whose key differs under the kSPIgnoreCase comparison, are
        // skipped; a match without `wanted` adds nothing.
        if (!key_value || key_value->Compare(value, kSPIgnoreCase) != 0) continue;
        if (std::optional<SPUString> result = attribute_value(text, wanted))
            values.push_back(*result);
    }
    return values;
}

SPUString SPXMLObject::GetAttributeValueWhere(const SPUString& element, const SPUString& key,
                                              const SPUString& value,
                                              const SPUString& wanted) const {
    for (const Element& found : find_elements(text_, element)) {
        const Text text = Text(text_).substr(found.begin, found.end - found.begin);
        const std::optional<SPUString> key_value = attribute_value(text, key);
        // Only the first element with a matching key counts: if it lacks `wanted` the result is
        // empty, even when a later match has it.
        if (key_value && key_value->Compare(value, kSPIgnoreCase) == 0)
            return attribute_value(text, wanted).value_or(SPUString());
    }
    return SPUString();
}

SPString SPXMLObject::GetAttributeValueWhere(const SPString& element, const SPString& key,
                                             const SPString& value, const SPString& wanted) const {
    return narrow(GetAttributeValueWhere(wide(element), wide(key), wide(value), wide(wanted)));
}

SPUString SPXMLObject::GetCDATAValue(const SPUString& name) const {
    static constexpr Text kOpen = L"<![CDATA[";
    const SPUString value = GetElementValue(name);
    // Only the first "<![CDATA[" and the first "]]>" after it are used, so text outside them, or
    // any second section, is dropped.
    const size_t open = value.find(kOpen);
    const size_t close = open == npos ? npos : value.find(L"]]>", open + kOpen.size());
    // Without a complete section the raw element value comes back untrimmed: "  <![CDATA[ a<b ]]>
    // " would instead give "a<b".
    if (close == npos) return value;
    const size_t start = open + kOpen.size();
    return SPUString(value.substr(start, close - start)).Trim();
}

SPUString SPXMLObject::InsertIntoElements(const SPUString& name, const SPUString& fragment) const {
    const std::wstring close = L"</" + name + L">";
    std::wstring joined;
    for (const SPUString& element : GetElements(name)) {
        // GetElements returns only elements ending in "</name>" or "/>", so the else branch strips
        // "/>". With fragment "x", <N a="1"/> becomes <N a="1">x</N>.
        if (element.ends_with(close)) {
            joined += Text(element).substr(0, element.size() - close.size());
        } else {
            joined += Text(element).substr(0, element.size() - 2);  // drop "/>"
            joined += L'>';
        }
        joined += fragment;
        joined += close;
    }
    // Elements are joined with nothing between them, and text of text_ outside them is not
    // included.
    return SPUString(std::move(joined));
}

SPUString SPXMLObject::BuildElement(const SPUString& name,
                                    const std::vector<SPNameValue>& attributes,
                                    const SPUString& content) {
    // Attribute text brings its own surrounding spaces, so <N with one attribute a="1" becomes <N
    // a="1" >. name and content are inserted unescaped.
    std::wstring element = L"<" + name;
    for (const SPNameValue& attribute : attributes) element += attribute.GetAttributeText();
    element += L">" + content + L"</" + name + L">";
    return SPUString(std::move(element));
}

SPUString EscapeXML(const SPUString& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const auto* special = std::find(kEntityChars.begin(), kEntityChars.end(), c);
        // An '&' that already starts a predefined entity is kept, so "a &lt; b & c" gives "a &lt;
        // b &amp; c".
        if (special == kEntityChars.end() || (c == L'&' && entity_at(text, i))) {
            out += c;
        } else {
            // The found character's index selects its entity from the paired table.
            out += kEntities[static_cast<size_t>(special - kEntityChars.begin())];
        }
    }
    return SPUString(std::move(out));
}

SPUString UnescapeXML(const SPUString& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A single left-to-right pass that is never rescanned: "&amp;lt;" gives "&lt;", not "<";
        // unknown entities such as "&nbsp;" stay as written.
        const std::optional<size_t> entity = text[i] == L'&' ? entity_at(text, i) : std::nullopt;
        if (entity) {
            out += kEntityChars[*entity];
            // One less than the entity's length, because the loop's ++i steps past its last
            // character.
            i += kEntities[*entity].size() - 1;
        } else {
            out += text[i];
        }
    }
    return SPUString(std::move(out));
}

namespace {

// These deleters let unique_ptr free libxml2 objects with their matching free function on every
// return path.
struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextDeleter {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

const xmlChar* xml_text(const std::string& text) {
    // libxml2 reads UTF-8 bytes as xmlChar; the pointer lives only as long as `text`.
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// A name without a prefix: a letter, "_" or non-ASCII character first, then also digits, "-"
// and ".". Anything else could be an XPath step of its own: "." and ".." select the document
// node, "attribute::a" or "self::x" an axis, "1" a number.
bool is_xml_name(const std::string& name) {
    auto name_char = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || std::isalnum(u) || c == '_' || c == '-' || c == '.';
    };
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    // The first character rules out digits, '-' and '.': "item-2" passes; "2item", "-x", "." and
    // "a:b" (':' is not a name character here) are rejected.
    return (first >= 0x80 || std::isalpha(first) || name[0] == '_') &&
           std::all_of(name.begin(), name.end(), name_char);
}

// The list's names in order, repeats (in lower case) dropped, then System and OperatingSystem
// whatever case the list used for them: "system" in the list selects <system>, never <System>.
std::vector<std::string> filter_names(const SPUString& names) {
    std::vector<SPUString> parts;
    // Both ',' and ';' separate names: " Cpu;cpu, Disk" splits into " Cpu", "cpu" and " Disk"
    // before trimming.
    Split(names.c_str(), L",;", parts);
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const SPUString& piece : parts) {
        std::string name = WideToUTF8(piece.Trim());
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        // The lower-case set only detects repeats; the first spelling is kept, so " Cpu;cpu" keeps
        // "Cpu".
        if (is_xml_name(name) && seen.insert(lower).second) kept.push_back(name);
    }
    // For "Disk,system" the result is Disk, system, System, OperatingSystem, since only an exact
    // spelling counts as present.
    for (const char* always : {"System", "OperatingSystem"}) {
        if (std::find(kept.begin(), kept.end(), always) == kept.end()) kept.push_back(always);
    }
    return kept;
}

void copy_matches(xmlXPathContext* context, const std::string& name, xmlDoc* into,
                  xmlNode* parent) {
    // "//" matches the name at any depth, the root included, in document order.
    const std::string expression = "//" + name;
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> found(
        xmlXPathEvalExpression(xml_text(expression), context));
    // A failed evaluation, or a result that is not a node set, copies nothing.
    if (!found || found->nodesetval == nullptr) return;
    for (int k = 0; k < found->nodesetval->nodeNr; ++k) {
        // Copies are deep (1) and belong to `into`; one that cannot be attached is freed here.
        // Nested matches are each copied, so an inner match appears inside its ancestor's copy and
        // again on its own.
        xmlNode* copy = xmlDocCopyNode(found->nodesetval->nodeTab[k], into, 1);
        if (copy != nullptr && xmlAddChild(parent, copy) == nullptr) xmlFreeNode(copy);
    }
}

SPUString serialise(xmlDoc* doc) {
    xmlChar* buffer = nullptr;
    int size = 0;
    // Format 1 indents the output; buffer starts null, so an empty string results when nothing is
    // returned.
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", 1);
    std::string text(reinterpret_cast<const char*>(buffer),
                     buffer == nullptr ? 0 : static_cast<size_t>(size));
    xmlFree(buffer);
    return SPUString(UTF8ToWide(text));
}

// The text as libxml2 reads it; null when it is not well-formed. Nothing is printed.
Doc parse_document(const SPUString& text) {
    // xmlInitParser runs once per process, even when several threads parse at the same time.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    const std::string source = WideToUTF8(text);
    // xmlReadMemory takes an int length, so longer text is refused rather than cut short.
    if (source.size() > INT_MAX) return nullptr;
    // The wide text was decoded already, so a declared encoding no longer applies; nothing
    // outside the text is ever loaded.
    return Doc(xmlReadMemory(
        source.data(), static_cast<int>(source.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The first element named `name` (without a prefix) in document order, at any depth.
xmlNode* first_element(xmlNode* root, const std::string& name) {
    // Pre-order walk without recursion: go down into children first, otherwise climb until a node
    // has a next sibling, never leaving root's subtree.
    for (xmlNode* node = root; node != nullptr;) {
        // Only unprefixed elements match: no namespace, or a default namespace without a prefix.
        if (node->type == XML_ELEMENT_NODE && (node->ns == nullptr || node->ns->prefix == nullptr) &&
            xmlStrcmp(node->name, xml_text(name)) == 0)
            return node;
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != nullptr && node != root && node->next == nullptr) node = node->parent;
        node = node == nullptr || node == root ? nullptr : node->next;
    }
    return nullptr;
}

SPUString serialise_node(xmlDoc* doc, xmlNode* node) {
    struct BufferDeleter {
        void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
    };
    std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
    // A failed buffer or an empty dump gives empty text; level 0 and format 0 add no indentation.
    if (!buffer || xmlNodeDump(buffer.get(), doc, node, 0, 0) <= 0) return SPUString();
    return SPUString(UTF8ToWide(std::string(
        reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
        static_cast<size_t>(xmlBufferLength(buffer.get())))));
}

}  // namespace

std::optional<SPUString> SPXMLObject::FindParsedElement(const SPUString& name) const {
    // The text is parsed again on every call; nothing is kept between calls.
    Doc document = parse_document(text_);
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    // Malformed text or no root gives nullopt, unlike an absent element, which gives empty text.
    if (root == nullptr) return std::nullopt;
    xmlNode* found = first_element(root, WideToUTF8(name));
    return found != nullptr ? serialise_node(document.get(), found) : SPUString();
}

SPUString FilterXMLByXPath(const SPUString& text, const SPUString& names) {
    Doc document = parse_document(text);
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (root == nullptr) return SPUString();
    // Copies go into this separate document, so freeing `document` on return does not touch them.
    Doc filtered(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(
        xmlXPathNewContext(document.get()));
    // The new root takes only the source root's name, not its attributes or namespaces.
    xmlNode* new_root =
        filtered ? xmlNewDocNode(filtered.get(), nullptr, root->name, nullptr) : nullptr;
    // An allocation failure gives empty text, just like malformed input.
    if (!context || new_root == nullptr) return SPUString();
    xmlDocSetRootElement(filtered.get(), new_root);
    // Names are copied in filter_names' order, so System and OperatingSystem come last unless they
    // were listed earlier.
    for (const std::string& name : filter_names(names))
        copy_matches(context.get(), name, filtered.get(), new_root);
    return serialise(filtered.get());
}
