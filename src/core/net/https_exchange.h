#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

namespace quillpost {

/// One request to a web service over HTTPS.
struct HttpsRequest
{
    QByteArray url;
    QString ca_file;            // PEM authorities to trust instead of the system store; empty: the system store
    int timeout = 30;           // seconds for the whole exchange
    qint64 max_answer = 0;      // bytes; a larger answer ends the transfer
    bool post = false;          // a POST of `body`, else a GET
    QByteArray body;            // the POST's body
    QByteArrayList headers;     // further header lines, "Name: value"
    bool fail_on_error = false; // an HTTP status of 400 or more ends the transfer before its body is read
};

/// What came back.
struct HttpsReply
{
    long status = 0;
    QByteArray body;
};

/// Why an exchange brought no reply; `detail` is libcurl's own description, which may quote the address.
struct HttpsFailure
{
    int code = 0;           // libcurl's code
    bool too_large = false; // the answer passed `max_answer`
    long status = 0;        // with `fail_on_error`: the status that ended the transfer
    QByteArray detail = {};
};

/// Runs the exchange. Only HTTPS and no redirects, so whatever is sent goes to the server whose certificate
/// and name were checked, and nowhere else. Throws HttpsFailure when no reply came.
HttpsReply https_exchange(const HttpsRequest& request);

/// The Russian words for a failed transfer in a sentence; `not_https` for an address of another scheme;
/// empty for a failure without words of its own. Nothing of the request is quoted.
QString transfer_text(const HttpsFailure& failure, const QString& not_https);
/// libcurl's fixed English words for the failure's code.
QString library_text(const HttpsFailure& failure);

/// Whether the failure may pass once the network is back.
bool network_failure(const HttpsFailure& failure);

} // namespace quillpost
