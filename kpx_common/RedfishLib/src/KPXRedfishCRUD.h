// The request objects a request operation keeps, one per request type, and the two
// authentication objects: a bearer token the BMC issues over IPMI, or a user name and password.
#pragma once

#include <string>

#include "KPXCurlCommon.h"
#include "RedfishCommon.h"

class IKPXRedfishCRUDInterface {
public:
    virtual ~IKPXRedfishCRUDInterface() = default;
    // Result code; the response record is the caller's, created empty with status -1.
    virtual int executeRequest(RedfishConnectionInfo& connection, RedfishResponse* response) = 0;
    // Replaces all three texts.
    virtual void setParameters(const std::string& uri, const std::string& postData,
                               const std::string& filePath) = 0;

protected:
    IKPXRedfishCRUDInterface() = default;
    IKPXRedfishCRUDInterface(const IKPXRedfishCRUDInterface&) = default;
    IKPXRedfishCRUDInterface& operator=(const IKPXRedfishCRUDInterface&) = default;
};

// The three texts every request class keeps.
class KPXRedfishRequestTexts : public IKPXRedfishCRUDInterface {
public:
    void setParameters(const std::string& uri, const std::string& postData,
                       const std::string& filePath) override;

protected:
    std::string m_uri;
    std::string m_postData;
    std::string m_filePath;
};

// Type 1: GET with retry cycles.
class KPXRedfishGETURI : public KPXRedfishRequestTexts {
public:
    int executeRequest(RedfishConnectionInfo& connection, RedfishResponse* response) override;
};

// Type 2: POST of the post data as JSON.
class KPXRedfishPOSTURI : public KPXRedfishRequestTexts {
public:
    int executeRequest(RedfishConnectionInfo& connection, RedfishResponse* response) override;
};

// Type 3: the file as an HTML form.
class KPXRedfishFileUpload : public KPXRedfishRequestTexts {
public:
    int executeRequest(RedfishConnectionInfo& connection, RedfishResponse* response) override;
};

// Type 4: the file with the post data as parameters, or as a push without them.
class KPXRedfishFileUploadForPostData : public KPXRedfishRequestTexts {
public:
    int executeRequest(RedfishConnectionInfo& connection, RedfishResponse* response) override;
};

class KPXUsbnicIPMIHelper;

// Keeps no token: every getToken fetches a new one over IPMI.
class KPXImplRedfishOAuthMethod : public IKPXRedfishOAuthMethod {
public:
    explicit KPXImplRedfishOAuthMethod(KPXUsbnicIPMIHelper* ipmi);
    ~KPXImplRedfishOAuthMethod() override;
    std::string getToken() override;

private:
    KPXUsbnicIPMIHelper* m_ipmi;
};

class KPXImplRedfishBasicAuthMethod : public IKPXRedfishBasicAuthMethod {
public:
    KPXImplRedfishBasicAuthMethod(std::string userName, std::string password);
    ~KPXImplRedfishBasicAuthMethod() override;
    std::string getUserName() override;
    std::string getPassword() override;

private:
    std::string m_userName;
    std::string m_password;
};
