# Install rules and Debian packages (CPack's DEB generator, one package per component):
#
#   orva-common    the orva system user (sysusers.d), the migrations, the secrets filler, the
#                  documentation and the nginx front as an example
#   orva-registry  /opt/orva/bin/registry, its unit and /etc/orva/registry.env
#   orva-usage     /opt/orva/bin/usage, its unit and /etc/orva/usage.env
#   orva-dist      /opt/orva/bin/dist, its web folder, its unit and /etc/orva/dist.env
#   orvactl        /usr/bin/orvactl
#
# scripts/package.sh builds them into build/packages/; packaging/README.md describes the layout,
# the maintainer scripts and what lintian still says.

set(ORVA_PACKAGE_REVISION "" CACHE STRING
  "Appended to the package version (scripts/package.sh sets +git<commit time>.<commit>)")
set(ORVA_PACKAGE_MAINTAINER "Orva maintainers <maintainers@orva.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")
if(PROJECT_VERSION)
  set(orva_package_version "${PROJECT_VERSION}${ORVA_PACKAGE_REVISION}")
else()
  set(orva_package_version "0.1.0${ORVA_PACKAGE_REVISION}")
endif()

set(orva_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(orva_pkg_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${orva_pkg_gen})

set(ORVA_PREFIX /opt/orva)
set(orva_unit_dir /lib/systemd/system)
set(orva_secrets_tool ${ORVA_PREFIX}/libexec/orva-fill-secrets)
set(orva_rw_r_r OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(orva_rwx_rx_rx OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)

# The changelog (one entry for this build) and the copyright notice every package carries in
# /usr/share/doc/<package>/. The date is the commit's when scripts/package.sh knows it, so that
# two builds of one commit are the same.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(orva_changelog_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP orva_changelog_epoch "%s" UTC)
endif()
execute_process(COMMAND date -u -R -d @${orva_changelog_epoch}
  OUTPUT_VARIABLE orva_changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${orva_pkg_src}/debian/changelog.in ${orva_pkg_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${orva_pkg_gen}/changelog
  OUTPUT_FILE ${orva_pkg_gen}/changelog.gz)

set(orva_components common registry usage dist orvactl)
foreach(component IN LISTS orva_components)
  if(component STREQUAL "orvactl")
    set(package orvactl)
  else()
    set(package orva-${component})
  endif()
  set(orva_package_${component} ${package})
  install(FILES ${orva_pkg_src}/debian/copyright ${orva_pkg_gen}/changelog.gz
    DESTINATION /usr/share/doc/${package} PERMISSIONS ${orva_rw_r_r} COMPONENT ${component})
  if(EXISTS ${orva_pkg_src}/debian/${package}.lintian-overrides)
    install(FILES ${orva_pkg_src}/debian/${package}.lintian-overrides
      DESTINATION /usr/share/lintian/overrides RENAME ${package}
      PERMISSIONS ${orva_rw_r_r} COMPONENT ${component})
  endif()
endforeach()

# orva-common.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/orva.sysusers.conf
  DESTINATION /usr/lib/sysusers.d RENAME orva.conf PERMISSIONS ${orva_rw_r_r} COMPONENT common)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/migrations/ DESTINATION ${ORVA_PREFIX}/migrations
  FILE_PERMISSIONS ${orva_rw_r_r} DIRECTORY_PERMISSIONS ${orva_rwx_rx_rx} COMPONENT common
  FILES_MATCHING PATTERN "*.sql")
install(PROGRAMS ${orva_pkg_src}/orva-fill-secrets DESTINATION ${ORVA_PREFIX}/libexec
  COMPONENT common)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/operations.md
  ${CMAKE_SOURCE_DIR}/docs/creators.md
  DESTINATION /usr/share/doc/orva-common PERMISSIONS ${orva_rw_r_r} COMPONENT common)
install(FILES ${orva_pkg_src}/README.md DESTINATION /usr/share/doc/orva-common
  RENAME README.Debian PERMISSIONS ${orva_rw_r_r} COMPONENT common)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/openapi/ DESTINATION /usr/share/doc/orva-common/openapi
  FILE_PERMISSIONS ${orva_rw_r_r} DIRECTORY_PERMISSIONS ${orva_rwx_rx_rx} COMPONENT common
  FILES_MATCHING PATTERN "*.yaml")
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx/orva.conf
  DESTINATION /usr/share/doc/orva-common/examples/nginx PERMISSIONS ${orva_rw_r_r}
  COMPONENT common)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/prometheus/orva.rules.yml
  ${CMAKE_SOURCE_DIR}/deploy/prometheus/prometheus.example.yml
  DESTINATION /usr/share/doc/orva-common/examples/prometheus PERMISSIONS ${orva_rw_r_r}
  COMPONENT common)
# /opt/orva/docs leads to the guides as well.
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${ORVA_PREFIX}\")
  file(CREATE_LINK /usr/share/doc/orva-common \"\$ENV{DESTDIR}${ORVA_PREFIX}/docs\" SYMBOLIC)"
  COMPONENT common)

# The three services: program, unit, settings.
foreach(program registry usage dist)
  install(TARGETS ${program} RUNTIME DESTINATION ${ORVA_PREFIX}/bin COMPONENT ${program})
  install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/orva-${program}.service
    DESTINATION ${orva_unit_dir} PERMISSIONS ${orva_rw_r_r} COMPONENT ${program})
  # Secrets live here: root only, as the units expect.
  install(FILES ${CMAKE_SOURCE_DIR}/deploy/env/${program}.env DESTINATION /etc/orva
    PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT ${program})
  set(ORVA_PROGRAM ${program})
  set(ORVA_UNIT orva-${program}.service)
  set(ORVA_ENV_FILE /etc/orva/${program}.env)
  set(ORVA_SECRETS_TOOL ${orva_secrets_tool})
  foreach(script postinst prerm postrm)
    configure_file(${orva_pkg_src}/debian/service.${script}.in
      ${orva_pkg_gen}/${program}/${script} @ONLY)
  endforeach()
  file(WRITE ${orva_pkg_gen}/${program}/conffiles "/etc/orva/${program}.env\n")
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/cmd/dist/web/ DESTINATION ${ORVA_PREFIX}/cmd/dist/web
  FILE_PERMISSIONS ${orva_rw_r_r} DIRECTORY_PERMISSIONS ${orva_rwx_rx_rx} COMPONENT dist)

# orvactl.
install(TARGETS orvactl RUNTIME DESTINATION /usr/bin COMPONENT orvactl)
install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -DORVACTL=$<TARGET_FILE:orvactl>
    -DVERSION=${orva_package_version} -DOUT=${orva_pkg_gen}/orvactl.1.gz
    -P ${orva_pkg_src}/orvactl-manpage.cmake COMMAND_ERROR_IS_FATAL ANY)" COMPONENT orvactl)
install(FILES ${orva_pkg_gen}/orvactl.1.gz DESTINATION /usr/share/man/man1
  PERMISSIONS ${orva_rw_r_r} COMPONENT orvactl)

# CPack: Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva)
set(CPACK_PACKAGE_VERSION ${orva_package_version})
set(CPACK_PACKAGE_VENDOR "Orva")
set(CPACK_PACKAGE_CONTACT "${ORVA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${orva_components})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${orva_rwx_rx_rx})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orva)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries: dpkg-shlibdeps over the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME orva-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COMMON_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_COMMON_PACKAGE_SUGGESTS "nginx, postgresql")
set(CPACK_DEBIAN_COMMON_PACKAGE_CONTROL_EXTRA ${orva_pkg_src}/debian/common/postinst)
set(CPACK_COMPONENT_COMMON_DESCRIPTION
  "Orva services: shared files\n\
The orva system account the Orva services run as, the database migrations\n\
of the registry and the usage service, the tool that fills in the services'\n\
secrets, the operators' documentation and an nginx front as an example.")

set(orva_common_dep "orva-common (= ${orva_package_version})")
foreach(program registry usage dist)
  string(TOUPPER ${program} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME orva-${program})
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${orva_common_dep}")
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
    ${orva_pkg_gen}/${program}/conffiles ${orva_pkg_gen}/${program}/postinst
    ${orva_pkg_gen}/${program}/prerm ${orva_pkg_gen}/${program}/postrm)
endforeach()
# dist's unit reloads it with /bin/kill (procps).
set(CPACK_DEBIAN_DIST_PACKAGE_DEPENDS "${orva_common_dep}, procps")
set(CPACK_DEBIAN_REGISTRY_PACKAGE_SUGGESTS "postgresql, nginx, orvactl")
set(CPACK_DEBIAN_USAGE_PACKAGE_SUGGESTS "postgresql, nginx, orvactl")
set(CPACK_DEBIAN_DIST_PACKAGE_SUGGESTS "nginx")
set(CPACK_COMPONENT_REGISTRY_DESCRIPTION
  "Orva certificate registry service\n\
Checks creators' Ed25519 signatures over asset manifests, issues, refreshes\n\
and revokes registry-signed certificates with an audit log, publishes its\n\
signed identity and serves the ecosystem API. Runs as the systemd unit\n\
orva-registry.service, left disabled until /etc/orva/registry.env is\n\
configured.")
set(CPACK_COMPONENT_USAGE_DESCRIPTION
  "Orva usage statistics service\n\
Accepts batches of signed usage records and keeps one running total per\n\
asset in PostgreSQL. Runs as the systemd unit orva-usage.service, left\n\
disabled until /etc/orva/usage.env is configured.")
set(CPACK_COMPONENT_DIST_DESCRIPTION
  "Orva download service\n\
Serves the release manifest, the product and integration catalogues,\n\
download redirects and a static web site. Runs as the systemd unit\n\
orva-dist.service, left disabled until /etc/orva/dist.env is configured.")

set(CPACK_DEBIAN_ORVACTL_PACKAGE_NAME orvactl)
set(CPACK_DEBIAN_ORVACTL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_ORVACTL_DESCRIPTION
  "Orva command-line tool for creators and operators\n\
Makes keys, signs and packs assets and usage records, verifies certificates\n\
and containers, provisions organizations, tokens and grants, and checks the\n\
registry's audit log.")

include(CPack)
