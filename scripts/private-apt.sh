# Sourced by the package fetchers: the options that make apt-get and
# apt-cache work for one processor from a private state, cache and list
# directory, knowing only this machine's own package sources, so that nothing
# is installed and no architecture is added to this machine's dpkg.
# private_apt_options ARCH DIR sets the array apt_options.
private_apt_options() {
  local arch=$1 dir=$2
  apt_options=(
    -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
    -o "Dir::State=$dir" -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=$dir/status"
    -o "Dir::Cache=$dir" -o "Dir::Cache::Archives=$dir/archives"
    -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$dir/sources"
    # As root apt would hand downloads to its sandbox user, who cannot write here.
    -o "APT::Sandbox::User=$(id -un)"
    -q
  )
}
