#!/usr/bin/env python3
"""An independent S3 client (boto3) for the publish tests. Endpoint and keys
come from AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.

    s3_check.py make-bucket BUCKET
    s3_check.py make-public BUCKET                  anyone may read its objects (for a cache in front)
    s3_check.py compare DIR BUCKET PREFIX MAX_AGE   every file of DIR (links read
        as the bytes they lead to) is an object with the same bytes and the
        headers publish gives; prints one line per difference
    s3_check.py keys BUCKET PREFIX                  every key under the prefix, one a line
    s3_check.py delete-prefix BUCKET PREFIX         removes every object under the prefix
    s3_check.py put BUCKET KEY FILE CONTENT_TYPE CACHE_CONTROL
    s3_check.py headers BUCKET KEY                  "Content-Type|Cache-Control"
    s3_check.py served BUCKET PREFIX OLD NEW        refused, old, new or mixed: what a
        client that checks boot.tma against the manifest takes from the bucket
"""
import hashlib
import json
import os
import re
import sys

import boto3
import botocore.config

IMMUTABLE = "public, max-age=31536000, immutable"
SHARD_NAME = re.compile(r"^shards/([0-9a-f]{2}/[0-9a-f]{32}|[0-9a-f]{64})\.bin$")


def client():
    # Debian's boto3 does not read AWS_ENDPOINT_URL itself.
    return boto3.client("s3", region_name="us-east-1", endpoint_url=os.environ["AWS_ENDPOINT_URL"],
                        config=botocore.config.Config(retries={"max_attempts": 2}))


def files_of(directory):
    for root, directories, names in os.walk(directory):
        directories[:] = [d for d in directories if d != ".pak-slice-tmp"]
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            # The re-bake state and the signed sequence's record are the
            # directory's own, not the release's.
            if relative in (".pak-slice-state", ".pak-slice-sequence"):
                continue
            yield relative, path


def compare(directory, bucket, prefix, max_age):
    s3 = client()
    problems = 0
    count = 0
    for key, path in sorted(files_of(directory)):
        count += 1
        with open(path, "rb") as file:
            expected = file.read()
        try:
            answer = s3.get_object(Bucket=bucket, Key=prefix + key)
        except s3.exceptions.NoSuchKey:
            print(f"{key}: missing")
            problems += 1
            continue
        body = answer["Body"].read()
        if body != expected:
            print(f"{key}: other bytes")
            problems += 1
        content_type = "application/json" if key.endswith(".json") else "application/octet-stream"
        digest_named = (SHARD_NAME.match(key) and not os.path.islink(path)) or key.startswith("releases/")
        cache = IMMUTABLE if digest_named else f"public, max-age={max_age}"
        if answer.get("ContentType") != content_type:
            print(f"{key}: Content-Type {answer.get('ContentType')}")
            problems += 1
        if answer.get("CacheControl") != cache:
            print(f"{key}: Cache-Control {answer.get('CacheControl')}")
            problems += 1
    print(f"compared {count} objects, {problems} problems")
    return 1 if problems else 0


def keys(bucket, prefix):
    paginator = client().get_paginator("list_objects_v2")
    for page in paginator.paginate(Bucket=bucket, Prefix=prefix):
        for item in page.get("Contents", []):
            print(item["Key"][len(prefix):])
    return 0


def object_bytes(s3, bucket, key):
    try:
        return s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    except s3.exceptions.NoSuchKey:
        return None


def release_files(directory):
    files = {}
    for name in ["manifest.json", "boot.tma"]:
        with open(os.path.join(directory, name), "rb") as file:
            files[name] = file.read()
    catalogs = os.path.join(directory, "manifest")
    if os.path.isdir(catalogs):
        for name in os.listdir(catalogs):
            with open(os.path.join(catalogs, name), "rb") as file:
                files["manifest/" + name] = file.read()
    return files


def served(bucket, prefix, old, new):
    """Which release a client that checks boot.tma against the manifest gets:
    refused, old, new, or mixed (accepted with catalogs of another release)."""
    s3 = client()
    releases = {"old": release_files(old), "new": release_files(new)}
    manifest = object_bytes(s3, bucket, prefix + "manifest.json")
    boot = object_bytes(s3, bucket, prefix + "boot.tma")
    if manifest is None or boot is None:
        print("refused")
        return 0
    try:
        described = json.loads(manifest)["boot_pack"]["sha256"]
    except (ValueError, KeyError):
        print("refused")
        return 0
    if hashlib.sha256(boot).hexdigest() != described:
        print("refused")
        return 0
    for name, files in releases.items():
        if files["manifest.json"] != manifest:
            continue
        catalogs = [key for key in files if key.startswith("manifest/")]
        if all(object_bytes(s3, bucket, prefix + key) == files[key] for key in catalogs):
            print(name)
            return 0
    print("mixed")
    return 0


def main(arguments):
    command = arguments[0]
    if command == "make-bucket":
        client().create_bucket(Bucket=arguments[1])
        return 0
    if command == "make-public":
        policy = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject"],
            "Resource": [f"arn:aws:s3:::{arguments[1]}/*"]}]}
        client().put_bucket_policy(Bucket=arguments[1], Policy=json.dumps(policy))
        return 0
    if command == "compare":
        return compare(arguments[1], arguments[2], arguments[3], arguments[4])
    if command == "served":
        return served(arguments[1], arguments[2], arguments[3], arguments[4])
    if command == "keys":
        return keys(arguments[1], arguments[2])
    if command == "delete-prefix":
        s3 = client()
        paginator = s3.get_paginator("list_objects_v2")
        for page in paginator.paginate(Bucket=arguments[1], Prefix=arguments[2]):
            for item in page.get("Contents", []):
                s3.delete_object(Bucket=arguments[1], Key=item["Key"])
        return 0
    if command == "put":
        with open(arguments[3], "rb") as file:
            client().put_object(Bucket=arguments[1], Key=arguments[2], Body=file.read(), ContentType=arguments[4],
                                CacheControl=arguments[5])
        return 0
    if command == "headers":
        answer = client().head_object(Bucket=arguments[1], Key=arguments[2])
        print(f"{answer.get('ContentType')}|{answer.get('CacheControl')}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
