#!/usr/bin/env bash
# broker.sh DIR PORT [SSLPORT KEYSTORE PASSWORD]: runs the message broker
# (Debian's activemq package) in the foreground as an ordinary process, from
# the project's configuration written into DIR, listening on 127.0.0.1:PORT
# for STOMP (the 'auto' connector) and, when given, STOMP over TLS on SSLPORT
# with the PKCS#12 key store KEYSTORE. BROKER_HOST sets another listening
# address; BROKER_LOGIN=user:password makes the broker accept only that login.
# The broker keeps nothing on disk between runs.
set -euo pipefail
if [ $# -ne 2 ] && [ $# -ne 5 ]; then
  echo "usage: broker.sh DIR PORT [SSLPORT KEYSTORE PASSWORD]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
home=/usr/share/activemq
[ -f "$home/bin/activemq.jar" ] || { echo "broker.sh: $home/bin/activemq.jar is missing (apt-get install activemq)" >&2; exit 3; }
command -v java >/dev/null || { echo "broker.sh: java is missing (apt-get install activemq)" >&2; exit 3; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
port=$2
host=${BROKER_HOST:-127.0.0.1}
ssl_context=""
ssl_connector=""
if [ $# -eq 5 ]; then
  ssl_context="    <sslContext><sslContext keyStore=\"file:$4\" keyStorePassword=\"$5\" keyStoreType=\"PKCS12\"/></sslContext>"
  ssl_connector="      <transportConnector name=\"auto-ssl\" uri=\"auto+ssl://$host:$3\"/>"
fi
plugins=""
if [ -n "${BROKER_LOGIN:-}" ]; then
  plugins="    <plugins><simpleAuthenticationPlugin anonymousAccessAllowed=\"false\"><users>"
  plugins+="<authenticationUser username=\"${BROKER_LOGIN%%:*}\" password=\"${BROKER_LOGIN#*:}\" groups=\"users\"/>"
  plugins+="</users></simpleAuthenticationPlugin></plugins>"
fi
mkdir -p "$dir/conf" "$dir/data" "$dir/tmp"
render() {
  local text
  text=$(<"$1")
  text=${text//@DIR@/$dir}
  text=${text//@HOST@/$host}
  text=${text//@PORT@/$port}
  text=${text//@SSL_CONTEXT@/$ssl_context}
  text=${text//@SSL_CONNECTOR@/$ssl_connector}
  text=${text//@PLUGINS@/$plugins}
  printf '%s\n' "$text" >"$2"
}
render "$here/broker/activemq.xml.in" "$dir/conf/activemq.xml"
render "$here/broker/log4j.properties.in" "$dir/conf/log4j.properties"
cd "$dir"
exec java -Xms32m -Xmx256m -XX:+UseSerialGC -Djava.awt.headless=true -Djava.io.tmpdir="$dir/tmp" \
  -Dactivemq.home="$home" -Dactivemq.base="$dir" -Dactivemq.conf="$dir/conf" -Dactivemq.data="$dir/data" \
  -Dlog4j.configuration="file:$dir/conf/log4j.properties" \
  -jar "$home/bin/activemq.jar" start "xbean:file:$dir/conf/activemq.xml"
