/*
 * Registers three DCMTK decoder families once per process and pairs them with one cleanup at exit.
 */
#include "host/dicom/Codecs.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <cstdlib>
#include <mutex>

namespace Ostrelan::Dicom
{
	namespace
	{
		void removeDecoders()
		{
			DJDecoderRegistration::cleanup();
			DJLSDecoderRegistration::cleanup();
			DcmRLEDecoderRegistration::cleanup();
		}
	}

	void registerDecoders()
	{
		static std::once_flag once;
		// Threads that call at the same time wait here until the registration is complete, so none
		// returns before the decoders are registered.
		std::call_once(once, [] {
			DJDecoderRegistration::registerCodecs();
			DJLSDecoderRegistration::registerCodecs();
			DcmRLEDecoderRegistration::registerCodecs();
			// Registered after DCMTK's own globals exist, so this runs before they are destroyed.
			std::atexit(removeDecoders);
		});
	}
}
