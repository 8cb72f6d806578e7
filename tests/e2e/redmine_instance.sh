#!/usr/bin/env bash
# A throwaway Redmine (Debian's package) on loopback for the tracker end-to-end test.
#
#   redmine_instance.sh start FOLDER PORT [TEMPLATE]
#       Makes an instance whose files all live in FOLDER, with the REST API on, "login required"
#       on (so a wrong key is refused rather than read as anonymous), the default data loaded and
#       one project "ludra"; starts it under thin on 127.0.0.1:PORT and prints the admin's API key.
#       The migrated database is copied from TEMPLATE when that file exists, and saved there
#       otherwise, so later instances skip the slow migrations.
#   redmine_instance.sh stop FOLDER
#       Stops the server started in FOLDER and removes the instance's link.
set -euo pipefail

root=/usr/share/redmine
cmd=$1
dir=$(realpath -m "$2")
name="ludra-e2e-$(printf '%s' "$dir" | sha256sum | cut -c1-12)"
link=/var/lib/redmine/$name
export REDMINE_INSTANCE=$name RAILS_ENV=production REDMINE_LANG=en

case "$cmd" in
start)
  port=$3
  template=${4:-}
  mkdir -p "$dir/config" "$dir/log" "$dir/tmp/cache" "$dir/tmp/pids" "$dir/files" "$dir/public"
  cat >"$dir/config/database.yml" <<YAML
production:
  adapter: sqlite3
  database: $dir/redmine.sqlite3
  encoding: utf8
YAML
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/config/secret_key.txt"
  ln -sfn "$dir" "$link"
  cd "$root"
  if [ -n "$template" ] && [ -s "$template" ]; then
    cp "$template" "$dir/redmine.sqlite3"
  else
    bin/rake db:migrate >>"$dir/log/setup.log" 2>&1
    bin/rake redmine:load_default_data >>"$dir/log/setup.log" 2>&1
    if [ -n "$template" ]; then
      mkdir -p "$(dirname "$template")"
      cp "$dir/redmine.sqlite3" "$template.$$" && mv "$template.$$" "$template"
    fi
  fi
  bin/rails runner '
    Setting.rest_api_enabled = "1"
    Setting.login_required = "1"
    admin = User.find_by_login("admin")
    unless Project.find_by_identifier("ludra")
      p = Project.new(name: "ludra", identifier: "ludra", is_public: false)
      p.trackers = Tracker.all
      p.save!
    end
    puts admin.api_key
  ' 2>>"$dir/log/setup.log" | tail -n 1
  ruby bin/rails server -u thin -b 127.0.0.1 -p "$port" -P "$dir/server.pid" -e production \
    >>"$dir/log/server.log" 2>&1 </dev/null &
  ;;
stop)
  if [ -s "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    # Waits for it to go, so no server outlives the test that started it.
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$link"
  ;;
*)
  echo "usage: $0 start FOLDER PORT [TEMPLATE] | stop FOLDER" >&2
  exit 2
  ;;
esac
