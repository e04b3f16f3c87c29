# A private D-Bus session bus and a gnome-keyring Secret Service with an unlocked login keyring
# (throw-away password, keyring files under the scratch XDG_DATA_HOME). Sourced by with-services.
if command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null; then
  dbus_info=$(dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null) || dbus_info=""
  if [ -n "$dbus_info" ]; then
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$dbus_info")
    dbus_pid=$(sed -n 2p <<<"$dbus_info")
    export DBUS_SESSION_BUS_ADDRESS
    on_exit "kill $dbus_pid"
    # --unlock creates the login keyring with this password and unlocks it; the daemon then
    # serves the secrets component on our bus. It exits when the bus goes away.
    keyring_env=$(printf '%s' "with-services-keyring" | \
      gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) || keyring_env=""
    keyring_pid=$(sed -n 's/^GNOME_KEYRING_PID=//p' <<<"$keyring_env")
    [ -n "$keyring_pid" ] && on_exit "kill $keyring_pid"
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  fi
fi
