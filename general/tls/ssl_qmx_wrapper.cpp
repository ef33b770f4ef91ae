/*
 * Fills the table by pointing each member at the toolkit function of the same name, once, when
 * getInstance is first called.
 */
#include "general/tls/ssl_qmx_wrapper.h"

namespace SSL {

SslQmxWrapper& SslQmxWrapper::getInstance() {
    // Never deleted, so code that runs during static destruction still finds the table.
    static SslQmxWrapper* table = new SslQmxWrapper();  // lives until exit
    return *table;
}

// The leading :: selects the toolkit's function; without it the name would mean the member being
// initialised.
SslQmxWrapper::SslQmxWrapper()
    : qmx_strerror(::qmx_strerror), qmx_get_cert_by_label(::qmx_get_cert_by_label),
      qmx_environment_open(::qmx_environment_open), qmx_environment_close(::qmx_environment_close),
      qmx_environment_init(::qmx_environment_init), qmx_attribute_set_buffer(::qmx_attribute_set_buffer),
      qmx_attribute_get_buffer(::qmx_attribute_get_buffer), qmx_attribute_set_enum(::qmx_attribute_set_enum),
      qmx_attribute_get_cert_info(::qmx_attribute_get_cert_info),
      qmx_attribute_set_callback(::qmx_attribute_set_callback),
      qmx_attribute_set_numeric_value(::qmx_attribute_set_numeric_value),
      qmx_attribute_get_data(::qmx_attribute_get_data), qmx_secure_soc_open(::qmx_secure_soc_open),
      qmx_secure_soc_close(::qmx_secure_soc_close), qmx_secure_soc_init(::qmx_secure_soc_init),
      qmx_secure_soc_read(::qmx_secure_soc_read), qmx_secure_soc_write(::qmx_secure_soc_write) {}

}  // namespace SSL
