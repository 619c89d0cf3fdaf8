#include "KVTIPMIConfig.h"

#include <libxml/parser.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "KVTIPMIConfig_testing.h"
#include "KVTIPMILogging.h"
#include "PlatformImpl.h"

namespace {

constexpr const char kConfigFileName[] = "KVTIPMIConfig.xml";
constexpr const char kDefaultName[] = "Default";

struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

const xmlChar* xml_text(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The attribute name="Default", compared byte for byte.
bool is_default_node(xmlNodePtr node) {
    xmlAttrPtr name = xmlHasProp(node, xml_text("name"));
    if (name == nullptr) return false;
    XmlText value(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(name)));
    return value != nullptr && xmlStrcmp(value.get(), xml_text(kDefaultName)) == 0;
}

xmlNodePtr first_default_child(xmlNodePtr parent) {
    for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
        if (is_default_node(child)) return child;
    }
    return nullptr;
}

// strtol in base 10, truncated to an int; no digits read as 0.
int read_int(xmlNodePtr node) {
    XmlText text(xmlNodeGetContent(node));
    if (text == nullptr) return 0;
    return static_cast<int>(std::strtol(reinterpret_cast<const char*>(text.get()), nullptr, 10));
}

}  // namespace

KVTIPMIXMLConfig::KVTIPMIXMLConfig(const KVTString& file_name) : file_name_(file_name) {}

KVTIPMIXMLConfig::~KVTIPMIXMLConfig() {
    if (document_ != nullptr) xmlFreeDoc(document_);
}

bool KVTIPMIXMLConfig::Initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return InitializeLocked();
}

bool KVTIPMIXMLConfig::InitializeLocked() {
    const std::string name = file_name_.ToUTF8String();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize(%s) Entering", name.c_str());
    if (initialised_) return true;
    if (!PlatformIsFileExists(name)) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "KVTIPMIXMLConfig::Initialize() - File Not Found");
    } else {
        KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize() File exist");
        xmlInitParser();
        document_ = xmlReadFile(name.c_str(), nullptr, XML_PARSE_NONET);
        if (document_ == nullptr) {
            KVTIPMI_LOG(KVT_LOG_ERROR, "Parse unsuccessful");
        } else {
            initialised_ = true;
        }
    }
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::Initialize() Leaving");
    return initialised_;
}

xmlNodePtr KVTIPMIXMLConfig::GetDefaultConfigNode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DefaultNodeLocked();
}

xmlNodePtr KVTIPMIXMLConfig::DefaultNodeLocked() {
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetDefaultConfigNode entering");
    if (default_node_ != nullptr) return default_node_;
    xmlNodePtr root = document_ != nullptr ? xmlDocGetRootElement(document_) : nullptr;
    if (root == nullptr) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "KVTRoot is NULL");
        return nullptr;
    }
    xmlNodePtr outer = first_default_child(root);
    if (outer == nullptr) {
        KVTIPMI_LOG(KVT_LOG_INFO, "No default device configuration node found");
        return nullptr;
    }
    default_node_ = first_default_child(outer);
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetDefaultConfigNode leaving");
    return default_node_;
}

bool KVTIPMIXMLConfig::GetConfigInt(const KVTString& key, int& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = key.ToUTF8String();
    KVTIPMI_LOG(KVT_LOG_INFO, "KVTIPMIXMLConfig::GetConfigInt(%s) Entering", name.c_str());
    if (!initialised_ && !InitializeLocked()) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "IPMI configuration not initialized");
        return false;
    }
    xmlNodePtr settings = DefaultNodeLocked();
    if (settings == nullptr) {
        KVTIPMI_LOG(KVT_LOG_ERROR, "No default IPMI config found");
        return false;
    }
    for (xmlNodePtr child = settings->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, xml_text(name.c_str())) == 0) {
            value = read_int(child);
            return true;
        }
    }
    return false;
}

void KVTIPMIXMLConfig::SetConfigFile(const KVTString& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_name_ = name;
}

bool KVTIPMIXMLConfig::FreeDocument() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (document_ != nullptr) xmlFreeDoc(document_);
    document_ = nullptr;
    default_node_ = nullptr;
    initialised_ = false;
    return true;
}

KVTIPMIXMLConfig& GetKVTIPMIConfig() {
    // Never destroyed: a session on another thread may still read it while the process ends.
    static KVTIPMIXMLConfig* config = new KVTIPMIXMLConfig(KVTString(kConfigFileName));
    return *config;
}

void ResetKVTIPMIConfigForTesting() {
    KVTIPMIXMLConfig& config = GetKVTIPMIConfig();
    config.FreeDocument();
    config.SetConfigFile(KVTString(kConfigFileName));
}
