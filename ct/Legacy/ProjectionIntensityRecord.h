#pragma once

namespace Ostrelan::CT
{
	/// What the legacy pre-processing records in the projection set it converts: the intensity of an
	/// unattenuated ray ("i0") and the display scaling of the line integrals ("globalScaling"). The cone-beam
	/// metadata implements it, and the pre-processing finds it among the set's components, so that the
	/// legacy code needs nothing from the data model that is built on top of it.
	class ProjectionIntensityRecord
	{
	public:
		virtual ~ProjectionIntensityRecord() = default;
		virtual void setI0(double value) = 0;
		virtual double globalScaling() const = 0;
		virtual void setGlobalScaling(double value) = 0;

	protected:
		ProjectionIntensityRecord() = default;
		ProjectionIntensityRecord(const ProjectionIntensityRecord&) = default;
		ProjectionIntensityRecord& operator=(const ProjectionIntensityRecord&) = default;
	};
}
