#!/bin/sh
# Invalidates the passes of passes.csv in a directory of your own, as cron
# runs it: /bin/sh, a bare environment, no terminal. Copy it, set DIR, and
# add a line to your crontab (crontab -e), for instance every night at 02:15:
#
#   15 2 * * * $HOME/bin/invalidate-from-cron.sh
#
# The key and the secret live in files readable only by you, one line each
# (a final line break or none):
#
#   mkdir -p ~/.config/velrin && chmod 700 ~/.config/velrin
#   printf '%s\n' 'YOUR-KEY' > ~/.config/velrin/key
#   printf '%s\n' 'YOUR-SECRET' > ~/.config/velrin/secret
#   chmod 600 ~/.config/velrin/key ~/.config/velrin/secret
#
# Cron mails what this prints: nothing when every pass was invalidated, one
# line otherwise. The log of each run is appended to DIR/run.log.
DIR="$HOME/invalidations"
# The package puts tarnwell in /usr/bin; a build of your own may be in ~/bin.
PATH="$HOME/bin:/usr/local/bin:/usr/bin:/bin"

cd "$DIR" || exit 1
# Each answer on a line of its own, whether or not its file ends in a line
# break; the prompts go to standard output, kept out of the mail.
{
  printf '%s\n' "$(cat "$HOME/.config/velrin/key")"
  printf '%s\n' "$(cat "$HOME/.config/velrin/secret")"
  printf '%s\n' "$DIR/passes.csv"
} | tarnwell >/dev/null 2>>run.log
status=$?

# remaining.csv is always this run's, or absent: a run that got as far as
# taking the directory replaces or moves aside the one before.
left=unknown
[ -f remaining.csv ] && left=$(($(wc -l <remaining.csv) - 1))
[ "$status" -eq 0 ] && [ "$left" = 0 ] && exit 0
echo "tarnwell in $DIR: exit status $status; passes remaining: $left (see run.log; give" \
  "remaining.csv as the next input, or run 'tarnwell --remaining passes.csv' if it is absent)"
exit 1
