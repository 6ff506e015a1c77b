# E-mail: MIME parsing on gmime (with its glib) and the IMAP client on OpenSSL, loaded by the
# first e-mail stage of a process.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
sorbel_add_bridge(mail
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/email/mail_bridge/mail_bridge.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/email/mail_bridge/imap_client.cpp
  LIBRARIES PkgConfig::GMIME OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(sorbel_mail_bridge PRIVATE ${CMAKE_BINARY_DIR}/include/base)
