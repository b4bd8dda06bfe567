// The route of the DNS side's datagrams, shared by the resolver and the
// reverse lookup of the own domain.
#pragma once

class CM_settings;
class ClientUDPSock;

// Records on `udp` the route `s` names: through the Socks5 proxy's UDP relay
// when the proxy is on and mapping is off (with the login and password only
// when the proxy asks for authentication), else direct.
void RecordDnsRoute(ClientUDPSock& udp, const CM_settings& s);
