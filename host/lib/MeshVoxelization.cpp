/*
 * Keeps one process-wide table of GPU functions, available only once all three are set and ready()
 * agrees.
 */
#include "host/lib/MeshVoxelization.h"

namespace Ostrelan::Voxelization
{
	namespace
	{
		GpuForms& forms()
		{
			static GpuForms f;
			return f;
		}
	}

	void setGpuForms(const GpuForms& f) { forms() = f; }

	const GpuForms& gpuForms() { return forms(); }

	bool gpuAvailable()
	{
		const GpuForms& f = forms();
		return f.ready && f.distance && f.labels && f.ready();
	}
}
