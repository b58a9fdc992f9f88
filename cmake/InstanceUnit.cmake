# Run with cmake -P: writes OUT, the template unit quorbit@.service, from IN,
# the plain quorbit.service, so that both keep one set of hardening lines.
# Instance NAME reads /etc/quorbit/NAME.yaml and /etc/default/quorbit-NAME,
# and keeps its state and cache in /var/lib/quorbit/NAME and
# /var/cache/quorbit/NAME: two instances share no file.
file(READ "${IN}" unit)
set(replacements
  "Description=quorbit: tags XRechnung invoices in IMAP mailboxes|Description=quorbit: tags XRechnung invoices in IMAP mailboxes (%i)"
  "# Installed enabled\\; stays inactive until the administrator writes the configuration.|# Enabled per instance (systemctl enable quorbit@NAME), inactive until /etc/quorbit/%i.yaml exists."
  "ConditionPathExists=/etc/quorbit/config.yaml|ConditionPathExists=/etc/quorbit/%i.yaml"
  "/etc/default/quorbit says --apply.|/etc/default/quorbit-%i says --apply."
  "EnvironmentFile=-/etc/default/quorbit|EnvironmentFile=-/etc/default/quorbit-%i"
  "--config=/etc/quorbit/config.yaml|--config=/etc/quorbit/%i.yaml"
  "lands in /var/lib/quorbit.|lands in /var/lib/quorbit/%i."
  "StateDirectory=quorbit\n|StateDirectory=quorbit/%i\n"
  "WorkingDirectory=%S/quorbit\n|WorkingDirectory=%S/quorbit/%i\n"
  "CacheDirectory=quorbit\n|CacheDirectory=quorbit/%i\n"
  "HOME=%S/quorbit XDG_CACHE_HOME=%C/quorbit\n|HOME=%S/quorbit/%i XDG_CACHE_HOME=%C/quorbit/%i\n"
  "SyslogIdentifier=quorbit\n|SyslogIdentifier=quorbit-%i\n")
foreach(pair IN LISTS replacements)
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} from)
  math(EXPR to_start "${bar} + 1")
  string(SUBSTRING "${pair}" ${to_start} -1 to)
  string(REPLACE "\\n" "\n" from "${from}")
  string(REPLACE "\\n" "\n" to "${to}")
  string(FIND "${unit}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN}: \"${from}\" not found; the template unit would be wrong")
  endif()
  string(REPLACE "${from}" "${to}" unit "${unit}")
endforeach()
file(WRITE "${OUT}" "${unit}")
