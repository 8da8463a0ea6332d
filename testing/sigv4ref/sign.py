#!/usr/bin/python3
"""Reference SigV4 signature of one request, computed by botocore.

Reads one JSON object on standard input: method, url, body, access_key_id,
secret_access_key, session_token, region, service, unix (seconds). Prints the
Authorization header botocore would send.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
fixed = datetime.datetime.utcfromtimestamp(spec["unix"])
creds = Credentials(spec["access_key_id"], spec["secret_access_key"], spec.get("session_token") or None)
request = AWSRequest(method=spec["method"], url=spec["url"], data=spec["body"].encode())
with mock.patch("botocore.auth.datetime") as fake:
    fake.datetime.utcnow.return_value = fixed
    SigV4Auth(creds, spec["service"], spec["region"]).add_auth(request)
print(request.headers["Authorization"])
