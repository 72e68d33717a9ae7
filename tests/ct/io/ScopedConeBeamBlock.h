#pragma once

#include "ct/io/ConeBeamDataLoader.h"

#include "host/file/OstrelanFile.h"

#include <memory>

namespace Ostrelan::CT::TestSets
{
	/// Hands a cone-beam block to the native file for the lifetime of the object, so that a test program
	/// without the plug-in's catalogue saves and loads cone-beam sets.
	class ScopedConeBeamBlock
	{
	public:
		ScopedConeBeamBlock()
		{
			auto loader = std::make_unique<ConeBeamDataLoader>();
			m_loader = loader.get();
			OstrelanFile::addPlugin(std::move(loader));
		}
		~ScopedConeBeamBlock() { OstrelanFile::removePlugin(m_loader); }
		ScopedConeBeamBlock(const ScopedConeBeamBlock&) = delete;
		ScopedConeBeamBlock& operator=(const ScopedConeBeamBlock&) = delete;

	private:
		const OstrelanFilePlugin* m_loader = nullptr;
	};
}
