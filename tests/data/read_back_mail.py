# Reads a letter back with an independent parser (GMime's own joins adjacent encoded words wrongly)
# and prints, as JSON, what a mail program would show: headers decoded, parts decoded, file names.
# Usage: python3 read_back_mail.py LETTER.eml
import base64, email, json, re, sys
from email import policy

def describe(part):
    info = {"type": part.get_content_type(), "charset": part.get_param("charset"),
            "encoding": part.get("Content-Transfer-Encoding", ""),
            "disposition": part.get_content_disposition(), "filename": part.get_filename(),
            "name": part["Content-Type"].params.get("name") if part["Content-Type"] else None,
            "defects": [type(d).__name__ for d in part.defects]}
    if part.is_multipart():
        info["parts"] = [describe(p) for p in part.iter_parts()]
    elif part.get_content_disposition() == "attachment":
        info["data"] = base64.b64encode(part.get_payload(decode=True)).decode()
    else:
        info["text"] = part.get_content()
    return info

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=policy.default)
letter = {"headers": [[k, str(v)] for k, v in msg.items()],
          "from": [[a.display_name, a.addr_spec] for a in msg["From"].addresses],
          "to": [[a.display_name, a.addr_spec] for a in msg["To"].addresses],
          "body": describe(msg)}
# 8-bit header bytes come back as lone surrogates; show them as U+FFFD so that they fail comparisons.
# The second half of a pair (a character beyond U+FFFF) is no lone surrogate.
print(re.sub(r"(?<!\\ud[89ab][0-9a-f]{2})\\ud[c-f][0-9a-f]{2}", r"\\ufffd", json.dumps(letter)))
